#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/dialogs.hpp"
#include "shell/drop_target.hpp"
#include "shell/fixed_size_bin.hpp"
#include "shell/notifier.hpp"
#include "shell/page_server.hpp"
#include "shell/sleep_inhibitor.hpp"
#include "shell/ui_queue.hpp"
#include "shell/web_view.hpp"

extern "C" void veldari_icons_register_resource(void);

namespace veldari::shell {

namespace {

// main::Host over the shell, the core's reports going to the page as its events (PageHost):
// every call may come from any thread and only queues work for the UI thread, so none of them
// waits for the user.
class GtkHost final : public main::PageHost {
 public:
  explicit GtkHost(Shell::Impl& shell) : shell_(shell) {}

  void send_event(std::string_view name, const nlohmann::json& payload) override;
  void show_message(std::string title, std::string text) override;
  void show_done(std::string title, std::string text, std::filesystem::path folder) override;
  void notify(std::string title, std::string body) override;
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override;
  void show_window() override;

 private:
  Shell::Impl& shell_;
};

}  // namespace

struct Shell::Impl {
  explicit Impl(ShellOptions opts) : options(std::move(opts)), host(*this) {}

  ShellOptions options;
  UiQueue queue;
  GtkHost host;
  CommandHandler commands;

  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWindow* window = nullptr;
  GtkWidget* size_box = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<DropTarget> drops;
  main::RunControl* control = nullptr;
  SleepInhibitor inhibitor;
  GtkWidget* quit_question = nullptr;  // the close question, while it is shown
  bool quitting = false;
  gint64 quit_deadline = 0;
  int status = 0;
  int page_restarts = 0;
  static constexpr int MAX_PAGE_RESTARTS = 3;

  static void on_activate(GtkApplication*, gpointer self) { static_cast<Impl*>(self)->build(); }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self);
  static void on_quit_answer(GtkDialog* dialog, gint response, gpointer self);
  static gboolean on_quit_wait(gpointer self);
  static gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer);
  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);

  void build();
  void fail(const char* what);
  void request_quit();
  void ask_before_quit(const main::RunControl::Status& run);
};

namespace {

void GtkHost::send_event(std::string_view name, const nlohmann::json& payload) {
  shell_.queue.post([&shell = shell_, name = std::string(name), payload] {
    if (shell.bridge) shell.bridge->emit(name, payload);
  });
}

void GtkHost::show_message(std::string title, std::string text) {
  shell_.queue.post([&shell = shell_, title = std::move(title), text = std::move(text)] {
    show_message_box(shell.window, title, text);
  });
}

void GtkHost::show_done(std::string title, std::string text, std::filesystem::path folder) {
  shell_.queue.post(
      [&shell = shell_, title = std::move(title), text = std::move(text),
       folder = folder.string()] { show_done_box(shell.window, title, text, folder); });
}

void GtkHost::notify(std::string title, std::string body) {
  shell_.queue.post(
      [title = std::move(title), body = std::move(body)] { post_notification(title, body); });
}

std::optional<std::filesystem::path> GtkHost::resolve_resource(std::string_view name) {
  if (!shell_.options.resolve_resource) return std::nullopt;
  return shell_.options.resolve_resource(name);
}

void GtkHost::show_window() {
  shell_.queue.post([&shell = shell_] {
    // Showing a visible window again would raise and focus it: leave it alone instead.
    if (!shell.window || gtk_widget_get_visible(GTK_WIDGET(shell.window))) return;
    // Mapping alone leaves focus to a window manager, if there is one; asking once the
    // window is on screen gives it focus either way.
    g_signal_connect(shell.window, "map-event", G_CALLBACK(Shell::Impl::on_first_map), nullptr);
    gtk_window_present(shell.window);
  });
}

}  // namespace

gboolean Shell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Impl*>(self)->request_quit();
  return TRUE;  // the window stays until the program ends (or for good, if the run is kept)
}

void Shell::Impl::on_quit_action(GSimpleAction*, GVariant*, gpointer self) {
  static_cast<Impl*>(self)->request_quit();
}

void Shell::Impl::request_quit() {
  if (quitting) return;
  const auto run = control ? control->status() : main::RunControl::Status{};
  if (!run.running) {
    quitting = true;
    g_application_quit(G_APPLICATION(application));
    return;
  }
  ask_before_quit(run);
}

namespace {

enum QuitAnswer { STOP_AND_QUIT = 1, KEEP_RUNNING = 2 };

}  // namespace

void Shell::Impl::ask_before_quit(const main::RunControl::Status& run) {
  if (quit_question) return gtk_window_present(GTK_WINDOW(quit_question));
  const std::string question = "A run is in progress (" + std::to_string(run.done) + " of " +
                               std::to_string(run.total) + " images). Stop it and quit?";
  quit_question = gtk_message_dialog_new(
      window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(quit_question), "%s",
                                           "What is done so far is saved and can be continued.");
  gtk_window_set_title(GTK_WINDOW(quit_question), "Run in Progress");
  gtk_dialog_add_buttons(GTK_DIALOG(quit_question), "Stop and Quit", STOP_AND_QUIT, "Keep Running",
                         KEEP_RUNNING, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(quit_question), KEEP_RUNNING);
  g_signal_connect(quit_question, "response", G_CALLBACK(on_quit_answer), this);
  gtk_window_present(GTK_WINDOW(quit_question));
}

void Shell::Impl::on_quit_answer(GtkDialog* dialog, gint response, gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  self->quit_question = nullptr;
  if (response != STOP_AND_QUIT) return;
  // The run stops after the image in hand and saves its checkpoint; the program ends once it
  // has, or after a generous wait for an image that never finishes.
  self->quitting = true;
  if (self->control) self->control->request_stop();
  self->quit_deadline = g_get_monotonic_time() + 120 * G_TIME_SPAN_SECOND;
  g_timeout_add(50, on_quit_wait, self);
}

gboolean Shell::Impl::on_quit_wait(gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  const bool running = self->control && self->control->status().running;
  if (running && g_get_monotonic_time() < self->quit_deadline) return G_SOURCE_CONTINUE;
  g_application_quit(G_APPLICATION(self->application));
  return G_SOURCE_REMOVE;
}

gboolean Shell::Impl::on_first_map(GtkWidget* window, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&on_first_map), nullptr);
  gtk_window_present(GTK_WINDOW(window));
  return FALSE;
}

void Shell::Impl::on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                      gpointer self) {
  // The page died with its process (a crash, or memory): start it afresh rather than leave
  // an empty window, but not forever if it keeps dying. Answers still due to the old page are
  // dropped at the new commit.
  auto* impl = static_cast<Impl*>(self);
  if (++impl->page_restarts > MAX_PAGE_RESTARTS) {
    std::fprintf(stderr, "veldari-detector: the page's process keeps ending; giving up\n");
    return;
  }
  std::fprintf(stderr, "veldari-detector: the page's process ended; reloading the page\n");
  webkit_web_view_load_uri(view, PAGE_ENTRY);
}

WebKitWebView* Shell::Impl::on_automation_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Impl*>(self)->view;
}

void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, PRODUCT_NAME);
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

void Shell::Impl::fail(const char* what) {
  std::fprintf(stderr, "veldari-detector: %s\n", what);
  status = 1;
  g_application_quit(G_APPLICATION(application));
}

void Shell::Impl::build() {
  if (window) return;  // one window only

  // This platform has no standard application menu; the usual quit shortcut is kept.
  g_autoptr(GSimpleAction) quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
  const gchar* quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(application, "app.quit", quit_accels);

  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
  context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context, options.page_prefix, queue, options.pictures);
  if (options.allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content = webkit_user_content_manager_new();
  view = create_web_view(context, content,
                         {.controlled_by_automation = options.allow_automation,
                          .console_to_stdout = options.console_to_stdout});

  window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window, WINDOW_TITLE);
  gtk_window_set_role(window, WINDOW_LABEL);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_focus_on_map(window, TRUE);
  gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  gtk_window_set_icon_name(window, ICON_NAME);

  size_box = fixed_size_bin_new(WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_container_add(GTK_CONTAINER(size_box), GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), size_box);
  gtk_widget_show_all(size_box);  // the window itself stays hidden until the page asks

  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);

  bridge = std::make_unique<Bridge>(view, window, size_box, queue);
  bridge->set_commands(commands);
  bridge->install(content);
  drops = std::make_unique<DropTarget>(
      GTK_WIDGET(view),
      [this](std::string_view name, nlohmann::json payload) { bridge->emit(name, payload); });

  // The page loads only once the filter is in force, so not even its first request can
  // leave the app's scheme.
  install_content_filter(content, [this](bool ok) {
    if (!ok) return fail("cannot start: the content filter could not be installed");
    webkit_web_view_load_uri(view, PAGE_ENTRY);
  });
}

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Shell::~Shell() = default;

main::PageHost& Shell::host() { return impl_->host; }

void Shell::set_commands(CommandHandler commands) { impl_->commands = std::move(commands); }

void Shell::set_run_control(main::RunControl& control) {
  impl_->control = &control;
  control.set_activity_listener([impl = impl_.get()](bool running) {
    impl->queue.post([impl, running] {
      if (running) {
        impl->inhibitor.hold();
      } else {
        impl->inhibitor.release();
      }
    });
  });
}

int Shell::run() {
  g_set_prgname(BUNDLE_IDENTIFIER);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "veldari-detector: cannot start: no display could be opened\n");
    return 1;
  }
  g_set_application_name(PRODUCT_NAME);
  // WM_CLASS is the application id, which the menu entry names as its StartupWMClass.
  gdk_set_program_class(BUNDLE_IDENTIFIER);
  // The icons travel inside the executable, so the window has its icon also when the program
  // runs from a build tree; an installed theme's copy of the same icon takes precedence.
  veldari_icons_register_resource();
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), ICON_RESOURCE_PREFIX);
  gtk_window_set_default_icon_name(ICON_NAME);
  // Non-unique: a second start opens its own window instead of handing over to the first.
  impl_->application = gtk_application_new(BUNDLE_IDENTIFIER, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl_->application, "activate", G_CALLBACK(Impl::on_activate), impl_.get());

  const int loop_status = g_application_run(G_APPLICATION(impl_->application), 0, nullptr);
  if (loop_status != 0 && impl_->status == 0) {
    std::fprintf(stderr, "veldari-detector: the event loop failed (status %d)\n", loop_status);
    impl_->status = loop_status;
  }
  return impl_->status;
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace veldari::shell
