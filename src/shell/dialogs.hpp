#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace veldari::shell {

// The chosen path as UTF-8 text, or nothing when the user cancelled.
using PathChosen = std::function<void(std::optional<std::string> path)>;

// Where a dialog opens: `folder` when it is an existing folder, the user's home folder
// otherwise.
struct DialogStart {
  std::string folder;
  // A folder picker with a name offers it for a new folder (made when chosen); a save dialog
  // offers it as the file name.
  std::string name;
};

// Native folder picker (one folder). Without a name in `start` it makes no folders (the folder
// to process must exist). Returns at once; `done` runs on the UI thread once the user has
// answered.
void pick_folder(GtkWindow* parent, PathChosen done, const DialogStart& start = {});

// Native open dialog for one existing file, showing JSON files (all files on request).
void pick_open_file(GtkWindow* parent, const DialogStart& start, PathChosen done);

// Native save dialog with a suggested file name; it asks before replacing an existing file.
void pick_save_file(GtkWindow* parent, const DialogStart& start, PathChosen done);

// A non-modal information box with one OK button, parented to `parent`. Must be called on the
// UI thread; returns at once and closes itself when answered.
void show_message_box(GtkWindow* parent, const std::string& title, const std::string& text);

// The same with an "Open Folder" button that opens `folder` with the desktop's handler for
// folders (its file manager); when none can be started, a second box says so and why.
void show_done_box(GtkWindow* parent, const std::string& title, const std::string& text,
                   const std::string& folder);

}  // namespace veldari::shell
