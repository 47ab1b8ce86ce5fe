/*
 * Holds off sleep and idling with a lock from org.freedesktop.login1, which lasts as long as its
 * file descriptor stays open. hold() starts an asynchronous chain, system bus first and then the
 * Inhibit call, whose answer stores the descriptor. wanted_ keeps the latest wish and asking_
 * marks a chain under way, so a release() in between is honoured when the answer comes. Nothing is
 * locked, so calls and callbacks belong on one thread.
 */
#include "shell/sleep_inhibitor.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <gio/gunixfdlist.h>

#include "shell/config.hpp"

namespace veldari::shell {

namespace {

constexpr const char* REASON = "A run is in progress";

}  // namespace

SleepInhibitor::~SleepInhibitor() {
  // A request under way ends as cancelled, without touching this object.
  if (g_autoptr(GCancellable) cancel = std::exchange(cancel_, nullptr)) {
    g_cancellable_cancel(cancel);
  }
  close_lock();
}

void SleepInhibitor::hold() {
  wanted_ = true;
  // One chain at a time is enough: after hold, release, hold in quick succession, the first
  // request's answer finds wanted_ true again and its lock is kept.
  if (fd_ >= 0 || asking_) return;
  asking_ = true;
  if (!cancel_) cancel_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SYSTEM, cancel_, on_bus, this);
}

void SleepInhibitor::release() {
  wanted_ = false;
  close_lock();
}

void SleepInhibitor::close_lock() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Back to -1, so that a second close does nothing and the next hold() asks anew.
  fd_ = -1;
}

void SleepInhibitor::on_bus(GObject*, GAsyncResult* result, gpointer self_ptr) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // Cancelled means the inhibitor is gone: `self` must not be touched.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // Lets a later hold() try again.
    if (!cancelled) static_cast<SleepInhibitor*>(self_ptr)->asking_ = false;
    return;
  }
  auto* self = static_cast<SleepInhibitor*>(self_ptr);
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", PRODUCT_NAME, REASON, "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, self->cancel_, on_answer, self);
}

void SleepInhibitor::on_answer(GObject* source, GAsyncResult* result, gpointer self_ptr) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GUnixFDList) fds = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_with_unix_fd_list_finish(
      G_DBUS_CONNECTION(source), &fds, result, &error);
  if (!reply) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) {
      std::fprintf(stderr, "veldari-detector: cannot hold off suspend: %s\n", error->message);
      static_cast<SleepInhibitor*>(self_ptr)->asking_ = false;
    }
    return;
  }
  auto* self = static_cast<SleepInhibitor*>(self_ptr);
  self->asking_ = false;
  // The reply carries an index into the descriptor list, not a descriptor.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  // g_unix_fd_list_get returns a duplicate, which this object must close itself; the list closes
  // its own copy when freed.
  const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fd < 0) return;
  self->fd_ = fd;
  // The run ended before the lock came: give it back at once.
  if (!self->wanted_) self->close_lock();
}

}  // namespace veldari::shell
