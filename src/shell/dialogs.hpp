#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace veldari::shell {

// The chosen path as UTF-8 text, or nothing when the user cancelled.
using PathChosen = std::function<void(std::optional<std::string> path)>;

// Native folder picker (one folder), opening in the user's home folder. Returns at once; `done`
// runs on the UI thread once the user has answered.
void pick_folder(GtkWindow* parent, PathChosen done);

// Native save dialog with a suggested file name; it asks before replacing an existing file.
void pick_save_file(GtkWindow* parent, const std::string& default_name, PathChosen done);

// A non-modal information box with one OK button, parented to `parent`. Must be called on the
// UI thread; returns at once and closes itself when answered.
void show_message_box(GtkWindow* parent, const std::string& title, const std::string& text);

}  // namespace veldari::shell
