/*
 * Builds the web view for the app's page and fences it in on two levels. The signal handlers
 * connected in create_web_view rule on navigations, new windows, permission requests and the
 * context menu, while the content filter works on the loads themselves. Compiling the filter is
 * asynchronous: install_content_filter makes a temporary folder and a heap-allocated job, and
 * on_filter_saved later adds the result to the content manager, deletes the folder and reports
 * through the callback. The two halves meet only in the content manager, so the filter applies to
 * a view created with that same manager.
 */
#include "shell/web_view.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <glib/gstdio.h>

#include "shell/config.hpp"

namespace veldari::shell {

namespace {

// Everything is blocked, then loads of the app's own scheme (the page and the run's pictures)
// are let through again. Content rules have no alternation, hence one rule per host.
constexpr const char* FILTER_RULES = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^veldari://app/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^veldari://thumb/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^veldari://image/"}, "action": {"type": "ignore-previous-rules"}}
])JSON";
constexpr const char* FILTER_ID = "veldari-only-app";

// The slash added to the origin ends the host part, so a URI whose host merely begins with the
// same text does not match. A null URI counts as foreign.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return std::string_view(uri).starts_with(prefix);
}

// Returning TRUE tells WebKit that the decision has been made here, so each handled branch must
// first call use or ignore.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (is_app_uri(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;  // responses: WebKit's default
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no menu
}

// Carries the state of one filter build across the asynchronous save. `content` is borrowed
// without a reference, so it has to stay alive until `done` has run.
struct FilterJob {
  WebKitUserContentManager* content;
  WebKitUserContentFilterStore* store;  // owned; released when the save has finished
  std::string folder;
  std::function<void(bool)> done;
};

// Handles a flat folder only: g_rmdir removes nothing but an empty directory, so the files go
// first. Failures are ignored.
void remove_folder(const std::string& folder) {
  if (g_autoptr(GDir) dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      const std::string file = folder + "/" + name;
      g_unlink(file.c_str());
    }
  }
  g_rmdir(folder.c_str());
}

void on_filter_saved(GObject*, GAsyncResult* result, gpointer user_data) {
  // Takes back the job that install_content_filter released as a raw pointer, so it is freed on
  // every way out.
  std::unique_ptr<FilterJob> job(static_cast<FilterJob*>(user_data));
  bool installed = false;
  {
    // The store's reference ends here: the compiled rules are mapped into memory by now.
    g_autoptr(WebKitUserContentFilterStore) store = job->store;
    g_autoptr(GError) error = nullptr;
    g_autoptr(WebKitUserContentFilter) filter =
        webkit_user_content_filter_store_save_finish(store, result, &error);
    if (filter) {
      webkit_user_content_manager_add_filter(job->content, filter);
      installed = true;
    }
    if (error) {
      g_printerr("veldari-detector: the content filter could not be built: %s\n", error->message);
    }
  }
  // The files are not needed again.
  remove_folder(job->folder);
  job->done(installed);
}

}  // namespace

WebKitWebView* create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                               const WebViewOptions& options) {
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);

  // The context, content manager and automation flag can be set only during construction, hence
  // g_object_new with properties. The new widget's reference is floating, for the container that
  // receives it to take over.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "settings", settings, "is-controlled-by-automation",
                   options.controlled_by_automation ? TRUE : FALSE, nullptr));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

void install_content_filter(WebKitUserContentManager* content, std::function<void(bool)> done) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* folder = g_dir_make_tmp("veldari-detector-filter-XXXXXX", &error);
  // On this path `done` runs before the function returns; otherwise it runs later, from the main
  // loop.
  if (!folder) {
    g_printerr("veldari-detector: no folder for the content filter: %s\n", error->message);
    done(false);
    return;
  }
  // The job copies the folder name into its own string, since `folder` is freed on return, before
  // the save finishes.
  auto* job =
      new FilterJob{content, webkit_user_content_filter_store_new(folder), folder, std::move(done)};
  g_autoptr(GBytes) rules = g_bytes_new_static(FILTER_RULES, std::string_view(FILTER_RULES).size());
  webkit_user_content_filter_store_save(job->store, FILTER_ID, rules, nullptr, on_filter_saved,
                                        job);
}

}  // namespace veldari::shell
