#pragma once

#include <gtk/gtk.h>

namespace veldari::shell {

// A container whose minimum and natural size are both the size it is given. A web view asks
// for its page's content size as natural size; wrapped in this, the window (which cannot be
// resized by the user) takes exactly the size the page asks for, larger or smaller.
GtkWidget* fixed_size_bin_new(int width, int height);
void fixed_size_bin_set_size(GtkWidget* bin, int width, int height);
// The same with a smaller minimum, for a window the user may make smaller than `width` x `height`.
void fixed_size_bin_set_size_range(GtkWidget* bin, int width, int height, int min_width,
                                   int min_height);

}  // namespace veldari::shell
