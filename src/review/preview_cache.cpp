/*
 * A list holds the entries in order of use and a map finds them by key; used_ must change with
 * every entry added or removed, all under the one mutex.
 */
#include "review/preview_cache.hpp"

namespace veldari::review {

PreviewBytes PreviewCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing moves the node without copying it, so the iterator stored in the index stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->bytes;
}

void PreviewCache::insert(const std::string& key, PreviewBytes bytes) {
  if (!bytes) return;
  std::lock_guard lock(mutex_);
  if (const auto it = index_.find(key); it != index_.end()) {
    used_ -= it->second->bytes->size();
    order_.erase(it->second);
    index_.erase(it);
  }
  // The old entry is already gone here, so an oversized replacement leaves the key absent.
  if (bytes->size() > capacity_) return;
  used_ += bytes->size();
  order_.push_front(Entry{key, std::move(bytes)});
  index_.emplace(key, order_.begin());
  while (used_ > capacity_) drop_back();
}

void PreviewCache::drop_back() {
  Entry& last = order_.back();
  used_ -= last.bytes->size();
  // The key lives in the list node, so the index entry must go before the node does.
  index_.erase(last.key);
  order_.pop_back();
}

std::size_t PreviewCache::size_bytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t PreviewCache::entries() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace veldari::review
