#pragma once
// Finished previews kept in memory, least recently used dropped first, bounded in bytes.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veldari::review {

using PreviewBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class PreviewCache {
 public:
  explicit PreviewCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

  // The entry for `key`, which becomes the most recently used; null when absent.
  PreviewBytes find(const std::string& key);
  // Adds or replaces the entry, then drops the least recently used ones until the total fits.
  // An entry larger than the whole capacity is not kept.
  void insert(const std::string& key, PreviewBytes bytes);

  std::size_t size_bytes() const;
  std::size_t entries() const;

 private:
  struct Entry {
    std::string key;
    PreviewBytes bytes;
  };
  void drop_back();

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace veldari::review
