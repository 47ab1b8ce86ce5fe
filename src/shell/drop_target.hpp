#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace veldari::shell {

// The file-system paths named by a text/uri-list (file: URIs only; others are skipped), as
// UTF-8 text.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Takes over file drags on a widget (the web view) and reports them as the page's three
// file-drop events: "file-drop-hover" {paths} when files enter, "file-drop" {paths} when they
// are dropped and "file-drop-cancelled" null when they leave without a drop. Drags that carry
// no file list are left to the widget.
class DropTarget {
 public:
  using Emit = std::function<void(std::string_view name, nlohmann::json payload)>;

  DropTarget(GtkWidget* widget, Emit emit);
  ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

 private:
  enum class Want { hover, drop };

  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                      gpointer);
  static gboolean decide_cancelled(gpointer);

  bool carries_files(GdkDragContext* context) const;
  void forget_drag();

  GtkWidget* widget_;
  Emit emit_;
  GdkAtom uri_list_;
  GdkDragContext* drag_ = nullptr;  // the drag now over the widget (not owned)
  bool dropped_ = false;
  std::deque<Want> requests_;  // data requests in flight, answered in order
  guint cancel_check_ = 0;     // pending decision after drag-leave
  std::vector<gulong> handlers_;
};

}  // namespace veldari::shell
