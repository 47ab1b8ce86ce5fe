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
// name when there is one.
void prepare(GtkFileChooser* chooser, const DialogStart& start) {
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const bool usable =
      !start.folder.empty() && g_file_test(start.folder.c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(chooser, usable ? start.folder.c_str() : g_get_home_dir());
  if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
}

// Prepared, then shown, its answer going to `done`.
void run(GtkFileChooserNative* chooser, const DialogStart& start, PathChosen done) {
  prepare(GTK_FILE_CHOOSER(chooser), start);
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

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

// The "Select" answer of the picker of an existing folder. Not one of the answers GTK takes
// for an acceptance (accept, OK, yes, apply): those make the chooser create a typed folder
// that does not exist before it answers, which this one leaves to on_existing_folder.
constexpr gint FOLDER_CHOSEN = 1;

void on_existing_folder(GtkDialog* dialog, gint response, gpointer user_data) {
  std::optional<std::string> path;
  if (response == FOLDER_CHOSEN) {
    g_autofree gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (!file || !g_file_test(file, G_FILE_TEST_IS_DIR)) {
      // A typed name (or one that completion left) that is no folder: said, and the picker
      // stays for another choice.
      const std::string text = (file ? "\"" + util::to_valid_utf8(file) + "\" is not a folder."
                                     : "No folder is chosen.") +
                               std::string(" Choose the folder that holds the photos.");
      GtkWidget* box = message_box(GTK_WINDOW(dialog), "No Such Folder", text, GTK_BUTTONS_OK);
      gtk_window_set_modal(GTK_WINDOW(box), TRUE);
      g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_window_present(GTK_WINDOW(box));
      return;
    }
    path = util::to_valid_utf8(file);
  }
  std::unique_ptr<Pending> pending(static_cast<Pending*>(user_data));
  g_signal_handlers_disconnect_by_data(dialog, user_data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (pending->done) pending->done(std::move(path));
}

// The folder to process: one that exists. A dialog of GTK's own rather than the native one,
// whose answers cannot be told apart before the chooser has made a typed folder.
void pick_existing_folder(GtkWindow* parent, PathChosen done, const std::string& folder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Select Folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", FOLDER_CHOSEN, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), FOLDER_CHOSEN);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  prepare(chooser, DialogStart{folder, ""});
  g_signal_connect(dialog, "response", G_CALLBACK(on_existing_folder),
                   new Pending{std::move(done)});
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void pick_folder(GtkWindow* parent, PathChosen done, const DialogStart& start) {
  if (start.name.empty()) return pick_existing_folder(parent, std::move(done), start.folder);
  // With a name to offer, the picker is the one that can also make the folder.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Select Folder", parent, GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER, "_Select", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  run(chooser, start, std::move(done));
}

void pick_open_file(GtkWindow* parent, const DialogStart& start, PathChosen done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  // The chooser takes its own references to the filters.
  GtkFileFilter* json_files = gtk_file_filter_new();
  gtk_file_filter_set_name(json_files, "JSON files");
  gtk_file_filter_add_pattern(json_files, "*.json");
  gtk_file_filter_add_pattern(json_files, "*.JSON");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), json_files);
  GtkFileFilter* all_files = gtk_file_filter_new();
  gtk_file_filter_set_name(all_files, "All files");
  gtk_file_filter_add_pattern(all_files, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all_files);
  run(chooser, DialogStart{start.folder, {}}, std::move(done));
}

void pick_save_file(GtkWindow* parent, const DialogStart& start, PathChosen done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  run(chooser, start, std::move(done));
}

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
