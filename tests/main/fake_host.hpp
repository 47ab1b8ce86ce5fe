#pragma once
// A Host that records everything the core asks of the front end, its reports as the page's
// events (PageHost).

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/page_events.hpp"

namespace veldari::main::testing {

struct Message {
  std::string title;
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};

class FakeHost : public PageHost {
 public:
  void send_event(std::string_view name, const nlohmann::json& payload) override {
    // Serialising proves the payload can be delivered to a page.
    const std::string wire = payload.dump();
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), nlohmann::json::parse(wire)});
      hook = on_event;
    }
    changed_.notify_all();
    if (hook) hook(payload);
  }
  void show_message(std::string title, std::string text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({std::move(title), std::move(text)});
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back({std::move(title), std::move(body)});
  }
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override {
    std::lock_guard lock(mutex_);
    resolved_.emplace_back(name);
    auto it = resources.find(std::string(name));
    if (it == resources.end()) return std::nullopt;
    return it->second;
  }
  void show_window() override {
    std::lock_guard lock(mutex_);
    ++windows_shown_;
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Payloads of the "progress" events only.
  std::vector<nlohmann::json> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_) {
      if (name == "progress") out.push_back(payload);
    }
    return out;
  }
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Message> notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<std::string> resolved() const {
    std::lock_guard lock(mutex_);
    return resolved_;
  }
  int windows_shown() const {
    std::lock_guard lock(mutex_);
    return windows_shown_;
  }

  // Resource names the host knows, and their files.
  std::map<std::string, std::filesystem::path> resources;
  // Called (outside the lock) after each event is recorded, on the sender's thread.
  std::function<void(const nlohmann::json&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<Message> messages_;
  std::vector<Message> notifications_;
  std::vector<std::string> resolved_;
  int windows_shown_ = 0;
};

}  // namespace veldari::main::testing
