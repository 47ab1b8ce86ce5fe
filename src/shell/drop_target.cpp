/*
 * Turns GTK's drag signals on a widget into hover, drop and cancel events with file paths.
 * Entering and dropping each ask the drag source for its URI list; the answer arrives later in
 * on_data, where the front of requests_ tells which of the two it belongs to. A leave only starts
 * a timer, since GTK sends the same signal just before a drop, and the timer reports a cancel if
 * no drop has followed. The handlers share drag_, dropped_ and cancel_check_, and forget_drag
 * returns the first two to idle.
 */
#include "shell/drop_target.hpp"

#include <memory>

#include "util/utf8.hpp"

namespace veldari::shell {

namespace {

// Lets drag-drop, which GTK emits right after drag-leave, claim the drag before it is
// declared cancelled.
constexpr guint CANCEL_DECISION_MS = 150;

nlohmann::json paths_payload(const std::vector<std::string>& paths) {
  return nlohmann::json{{"paths", paths}};
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  // The GLib call needs a terminated string, which a string_view does not promise.
  const std::string text(uri_list);
  g_auto(GStrv) uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    // Percent escapes are decoded here, so a%20b.jpg becomes "a b.jpg"; a URI that is no local
    // file gives null and is left out.
    g_autofree gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
    if (file) paths.push_back(util::to_valid_utf8(file));
  }
  return paths;
}

// The handlers hold a plain pointer to this object, so it must not move, and the widget must still
// exist when the destructor disconnects them.
DropTarget::DropTarget(GtkWidget* widget, Emit emit)
    : widget_(widget),
      emit_(std::move(emit)),
      uri_list_(gdk_atom_intern_static_string("text/uri-list")) {
  handlers_.push_back(g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), this));
  handlers_.push_back(g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), this));
  handlers_.push_back(g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), this));
  handlers_.push_back(g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), this));
}

DropTarget::~DropTarget() {
  for (gulong id : handlers_) g_signal_handler_disconnect(widget_, id);
  // A timer left running would call decide_cancelled on a destroyed object.
  if (cancel_check_) g_source_remove(cancel_check_);
}

bool DropTarget::carries_files(GdkDragContext* context) const {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_) return true;
  }
  return false;
}

void DropTarget::forget_drag() {
  drag_ = nullptr;
  dropped_ = false;
}

gboolean DropTarget::on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer self_ptr) {
  auto* self = static_cast<DropTarget*>(self_ptr);
  if (!self->carries_files(context)) return FALSE;  // the web view's own drags
  if (self->cancel_check_ && self->drag_ == context) {
    // Left and came back within the grace period: still the same hover.
    g_source_remove(self->cancel_check_);
    self->cancel_check_ = 0;
  }
  // Motion is signalled again and again during one drag, but only the first for a context asks for
  // the paths. After a cancel drag_ is null, so files that return later than the grace period
  // count as a new hover.
  if (self->drag_ != context) {
    self->drag_ = context;
    self->dropped_ = false;
    self->requests_.push_back(Want::hover);
    gtk_drag_get_data(widget, context, self->uri_list_, time);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void DropTarget::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr) {
  auto* self = static_cast<DropTarget*>(self_ptr);
  if (context != self->drag_) return;
  // Connected handlers run before the widget's own class handler, which this keeps from seeing the
  // leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // Restarting the timer keeps at most one pending, the one whose id is in cancel_check_.
  if (self->cancel_check_) g_source_remove(self->cancel_check_);
  self->cancel_check_ = g_timeout_add(CANCEL_DECISION_MS, decide_cancelled, self);
}

gboolean DropTarget::decide_cancelled(gpointer self_ptr) {
  auto* self = static_cast<DropTarget*>(self_ptr);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first and nobody removes it a
  // second time.
  self->cancel_check_ = 0;
  if (!self->dropped_ && self->drag_) {
    self->forget_drag();
    self->emit_("file-drop-cancelled", nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean DropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                             gpointer self_ptr) {
  auto* self = static_cast<DropTarget*>(self_ptr);
  if (!self->carries_files(context)) return FALSE;
  self->drag_ = context;
  // Set before the data arrives, so a timer that fires in between does not report a cancel.
  self->dropped_ = true;
  self->requests_.push_back(Want::drop);
  gtk_drag_get_data(widget, context, self->uri_list_, time);
  return TRUE;
}

void DropTarget::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                         GtkSelectionData* data, guint, guint time, gpointer self_ptr) {
  auto* self = static_cast<DropTarget*>(self_ptr);
  if (self->requests_.empty()) return;  // not ours
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const Want want = self->requests_.front();
  self->requests_.pop_front();

  std::vector<std::string> paths;
  // A negative length means the source delivered nothing. Zero is a valid empty answer: a drop
  // then still ends as "file-drop", with no paths.
  const gint length = gtk_selection_data_get_length(data);
  if (length > 0 && gtk_selection_data_get_target(data) == self->uri_list_) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    paths = paths_from_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
  }

  if (want == Want::hover) {
    // A drop may already have overtaken this answer; the page then hears of the drop only.
    if (self->drag_ == context && !self->dropped_)
      self->emit_("file-drop-hover", paths_payload(paths));
    return;
  }
  // The drag must be finished even on failure, or the source is left waiting. FALSE tells it not
  // to delete its data, as this is a copy.
  gtk_drag_finish(context, length >= 0, FALSE, time);
  if (self->cancel_check_) {
    g_source_remove(self->cancel_check_);
    self->cancel_check_ = 0;
  }
  // Cleared before the event goes out, so the next motion starts a fresh hover.
  self->forget_drag();
  if (length < 0) {
    self->emit_("file-drop-cancelled", nullptr);  // the source gave us nothing
  } else {
    self->emit_("file-drop", paths_payload(paths));
  }
}

}  // namespace veldari::shell
