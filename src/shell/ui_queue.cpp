#include "shell/ui_queue.hpp"

#include <utility>

namespace veldari::shell {

UiQueue::UiQueue(GMainContext* context)
    : context_(context ? g_main_context_ref(context)
                       : g_main_context_ref(g_main_context_default())) {}

UiQueue::~UiQueue() {
  g_autoptr(GMainContext) context = std::exchange(context_, nullptr);
  std::lock_guard lock(mutex_);
  if (g_autoptr(GSource) source = std::exchange(source_, nullptr)) g_source_destroy(source);
  tasks_.clear();
}

void UiQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (source_) return;  // a drain is already due and will take this task too
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, &UiQueue::drain, this, nullptr);
  g_source_set_name(source_, "veldari-ui-queue");
  g_source_attach(source_, context_);
}

gboolean UiQueue::drain(gpointer self) {
  auto* queue = static_cast<UiQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->tasks_);
    // This drain's source is done with; the context holds it until it returns.
    g_autoptr(GSource) done = std::exchange(queue->source_, nullptr);
  }
  // Tasks posted while these run go into a later drain, after this batch.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace veldari::shell
