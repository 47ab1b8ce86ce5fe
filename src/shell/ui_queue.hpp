#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace veldari::shell {

// Runs tasks on the thread of a GLib main context, in the order they were posted, from any
// thread. One GSource at one priority drains the whole queue, so replies and events that a
// worker produces in some order reach the page in that order.
class UiQueue {
 public:
  explicit UiQueue(GMainContext* context = nullptr);
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  void post(std::function<void()> task);

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  GSource* source_ = nullptr;  // the pending drain, if any
};

}  // namespace veldari::shell
