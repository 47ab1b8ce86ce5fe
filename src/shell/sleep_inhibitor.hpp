#pragma once
// Holds off suspend and the idle action while a run goes on: a "sleep:idle" block lock from
// logind (org.freedesktop.login1 Inhibit on the system bus), which lasts while its file
// descriptor is open. Without logind there is nothing to hold and the run goes on regardless.

#include <gio/gio.h>

namespace veldari::shell {

// UI thread only.
class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Asks for the lock (once; a second hold while held does nothing).
  void hold();
  // Gives it back, also when the answer to hold() has not arrived yet.
  void release();

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer self);
  void close_lock();

  bool wanted_ = false;
  bool asking_ = false;  // a request is under way
  int fd_ = -1;
  GCancellable* cancel_ = nullptr;
};

}  // namespace veldari::shell
