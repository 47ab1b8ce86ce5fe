#pragma once

#include <string>

namespace veldari::shell {

// Posts a desktop notification over the session bus (org.freedesktop.Notifications) under the
// product name, with the application's icon and its menu entry's id. Asynchronous: the call returns
// at once, and the answer, success or failure (no bus, no notification service), is dropped. Call
// it on a thread whose thread-default main context runs (the UI thread).
void post_notification(const std::string& title, const std::string& body);

}  // namespace veldari::shell
