/*
 * Sends a notification in two asynchronous steps on the session bus: connect, then call Notify.
 * The texts travel in a heap Message handed from post_notification to on_bus as user data, since
 * the caller's strings may be gone by the time the bus answers.
 */
#include "shell/notifier.hpp"

#include <gio/gio.h>

#include "shell/config.hpp"
#include "util/utf8.hpp"

namespace veldari::shell {

namespace {

struct Message {
  std::string title;
  std::string body;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer) {
  // No service: nothing to tell anyone.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
}

void on_bus(GObject*, GAsyncResult* result, gpointer user_data) {
  // Takes ownership before anything can return, so the message is freed also when there is no bus.
  const std::unique_ptr<Message> message(static_cast<Message*>(user_data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  if (!bus) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The desktop-entry hint lets the notification service match the menu entry of the same id.
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(BUNDLE_IDENTIFIER));
  // g_variant_new consumes both builders, and the call below takes the floating result, so none of
  // them is freed here. The 0 replaces no earlier notification; the -1 leaves the display time to
  // the service.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", PRODUCT_NAME, 0u, ICON_NAME, message->title.c_str(),
                    message->body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", arguments,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_answer,
                         nullptr);
}

}  // namespace

void post_notification(const std::string& title, const std::string& body) {
  // GVariant strings must be valid UTF-8.
  auto* message = new Message{util::to_valid_utf8(title), util::to_valid_utf8(body)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, message);
}

}  // namespace veldari::shell
