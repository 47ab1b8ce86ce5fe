#include "shell/dialogs.hpp"

#include <memory>

#include "util/utf8.hpp"

namespace veldari::shell {

namespace {

struct Pending {
  PathChosen done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer user_data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(user_data));
  std::optional<std::string> path;
  {
    // The reference taken when the dialog was made ends with its answer.
    g_autoptr(GtkNativeDialog) owned = dialog;
    if (response == GTK_RESPONSE_ACCEPT) {
      g_autofree gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (file) path = util::to_valid_utf8(file);
    }
  }
  if (pending->done) pending->done(std::move(path));
}

// Local files only, in a real folder (so the chooser never opens on "Recent"), offering the
// name when there is one; then shown, its answer going to `done`.
void run(GtkFileChooserNative* chooser, const DialogStart& start, PathChosen done) {
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  const bool usable =
      !start.folder.empty() && g_file_test(start.folder.c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                      usable ? start.folder.c_str() : g_get_home_dir());
  if (!start.name.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), start.name.c_str());
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void pick_folder(GtkWindow* parent, PathChosen done, const DialogStart& start) {
  // With a name to offer, the picker is the one that can also make the folder.
  const auto action = start.name.empty() ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                         : GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Select Folder", parent, action, "_Select", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  run(chooser, start, std::move(done));
}

void pick_save_file(GtkWindow* parent, const DialogStart& start, PathChosen done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  run(chooser, start, std::move(done));
}

namespace {

// An information box over `parent` that does not hold the window: `title` as its window title
// and heading, `text` below it.
GtkWidget* message_box(GtkWindow* parent, const std::string& title, const std::string& text,
                       GtkButtonsType buttons) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          buttons, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(box), FALSE);
  return box;
}

}  // namespace

void show_message_box(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* box = message_box(parent, title, text, GTK_BUTTONS_OK);
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(box));
}

namespace {

constexpr gint OPEN_FOLDER = 1;

struct DoneBox {
  GtkWindow* parent;
  std::string folder;
};

void open_folder(GtkWindow* parent, const std::string& folder) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri && g_app_info_launch_default_for_uri(uri, nullptr, &error)) return;
  const std::string reason = error ? util::to_valid_utf8(error->message) : "unknown error";
  show_message_box(
      parent, "Cannot Open Folder",
      "No file manager could be started for " + util::to_valid_utf8(folder) + ": " + reason);
}

void on_done_answer(GtkDialog* dialog, gint response, gpointer user_data) {
  std::unique_ptr<DoneBox> box(static_cast<DoneBox*>(user_data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == OPEN_FOLDER) open_folder(box->parent, box->folder);
}

}  // namespace

void show_done_box(GtkWindow* parent, const std::string& title, const std::string& text,
                   const std::string& folder) {
  GtkWidget* box = message_box(parent, title, text, GTK_BUTTONS_NONE);
  gtk_dialog_add_buttons(GTK_DIALOG(box), "Open Folder", OPEN_FOLDER, "OK", GTK_RESPONSE_OK,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_signal_connect(box, "response", G_CALLBACK(on_done_answer), (new DoneBox{parent, folder}));
  gtk_window_present(GTK_WINDOW(box));
}

}  // namespace veldari::shell
