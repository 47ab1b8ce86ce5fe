/*
 * Defines a GTK container that reports sizes set by its owner in place of those its child would
 * ask for. GTK's layout pass calls the class functions below, which answer from the four numbers
 * kept in the instance; the space then granted goes whole to the child. Changing the numbers
 * queues a new layout pass, through which the window learns of them.
 */
#include "shell/fixed_size_bin.hpp"

#include <algorithm>

namespace veldari::shell {

namespace {

// The parent must stay the first member, as GObject casts between the two by address.
struct FixedSizeBin {
  GtkBin parent;
  int width;
  int height;
  int min_width;
  int min_height;
};

struct FixedSizeBinClass {
  GtkBinClass parent_class;
};

GType fixed_size_bin_get_type();

FixedSizeBin* as_bin(GtkWidget* widget) {
  return G_TYPE_CHECK_INSTANCE_CAST(widget, fixed_size_bin_get_type(), FixedSizeBin);
}

// Constant size tells GTK that width and height do not depend on each other.
GtkSizeRequestMode request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }

void preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  *minimum = as_bin(widget)->min_width;
  *natural = as_bin(widget)->width;
}

void preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
  *minimum = as_bin(widget)->min_height;
  *natural = as_bin(widget)->height;
}

void size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  // The child gets the same rectangle unshifted, which is right because the bin has no window of
  // its own and both use the parent's coordinates.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child && gtk_widget_get_visible(child)) gtk_widget_size_allocate(child, allocation);
}

void class_init(gpointer klass, gpointer) {
  auto* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->get_request_mode = request_mode;
  widget_class->get_preferred_width = preferred_width;
  widget_class->get_preferred_height = preferred_height;
  widget_class->size_allocate = size_allocate;
}

void instance_init(GTypeInstance* instance, gpointer) {
  auto* bin = reinterpret_cast<FixedSizeBin*>(instance);
  // Gives a valid size from the start, before any setter has run.
  bin->width = bin->min_width = 1;
  bin->height = bin->min_height = 1;
  gtk_widget_set_has_window(GTK_WIDGET(instance), FALSE);
}

GType fixed_size_bin_get_type() {
  static gsize type = 0;
  // Lets one thread register the type while others wait, since a type name can be registered only
  // once.
  if (g_once_init_enter(&type)) {
    const GTypeInfo info{
        sizeof(FixedSizeBinClass), nullptr, nullptr,       class_init, nullptr, nullptr,
        sizeof(FixedSizeBin),      0,       instance_init, nullptr};
    const GType registered = g_type_register_static(GTK_TYPE_BIN, "VeldariFixedSizeBin", &info,
                                                    static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}

}  // namespace

GtkWidget* fixed_size_bin_new(int width, int height) {
  // The new widget carries a floating reference, which the container it is added to takes over.
  auto* widget = GTK_WIDGET(g_object_new(fixed_size_bin_get_type(), nullptr));
  fixed_size_bin_set_size(widget, width, height);
  return widget;
}

void fixed_size_bin_set_size(GtkWidget* widget, int width, int height) {
  fixed_size_bin_set_size_range(widget, width, height, width, height);
}

void fixed_size_bin_set_size_range(GtkWidget* widget, int width, int height, int min_width,
                                   int min_height) {
  FixedSizeBin* bin = as_bin(widget);
  bin->width = width > 0 ? width : 1;
  bin->height = height > 0 ? height : 1;
  // The natural size is raised to at least 1 first, because std::clamp needs an upper bound no
  // lower than its lower one. A request for 500 x 300 with minimum 600 x 200 ends with minimum 500
  // x 200.
  bin->min_width = std::clamp(min_width, 1, bin->width);
  bin->min_height = std::clamp(min_height, 1, bin->height);
  gtk_widget_queue_resize(widget);
}

}  // namespace veldari::shell
