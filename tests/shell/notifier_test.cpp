/*
 * Starts a private D-Bus daemon, puts a recording notification service on it and checks the fields
 * that post_notification sends. The callbacks run only while run_until iterates the default main
 * context, so the test pumps that loop before it reads named or received. The first post is made
 * with no service present, the second after the service owns its name.
 */
#include "shell/notifier.hpp"

#include <optional>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace veldari::shell {
namespace {

struct Received {
  std::string app_name;
  std::string app_icon;
  std::string desktop_entry;
  std::string summary;
  std::string body;
};

// The argument types must agree with the format string in on_call, since GDBus rejects calls that
// do not match the registered signature.
constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification service on a private session bus, recording what it is sent.
class NotificationService {
 public:
  explicit NotificationService(GDBusConnection* bus) : bus_(bus) {
    info_ = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds the object. Both registrations hold this as a raw pointer, which the destructor's
    // unregistering ends.
    object_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, nullptr, this,
                                          nullptr);
  }
  ~NotificationService() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
  }

  bool named = false;
  std::optional<Received> received;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<NotificationService*>(self)->named = true;
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* app = nullptr;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings point into parameters and are not freed; Received copies them. "@a{sv}"
    // returns a new reference, hence the unref below. A nullptr skips that argument.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, &icon, &summary, &body,
                  nullptr, &hints, nullptr);
    const gchar* entry = "";
    // A failed lookup leaves entry as "", so the std::string is never built from a null pointer.
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    static_cast<NotificationService*>(self)->received = Received{app, icon, entry, summary, body};
    g_variant_unref(hints);
    // Completes the method call and consumes the invocation, which must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

template <class Pred>
bool run_until(Pred done, int ms = 10000) {
  // The monotonic clock counts microseconds: 300 ms becomes 300000.
  const gint64 deadline = g_get_monotonic_time() + ms * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  // Tests once more, so a condition met by the last iteration still counts as success.
  return done();
}

TEST(Notifier, PostsUnderTheProductNameWithItsIconAndSurvivesAMissingService) {
  GTestDBus* dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(dbus);
  {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);

    // Nobody serves notifications yet: the post fails quietly.
    post_notification("Processing Complete", "Processed 0 images.");
    // The predicate is never true, so this simply pumps the loop for 300 ms and lets the first
    // post finish before a service exists.
    run_until([] { return false; }, 300);

    {
      NotificationService service(bus);
      // Ownership arrives through the loop, not in the constructor; posting earlier could find no
      // service.
      ASSERT_TRUE(run_until([&] { return service.named; }));
      post_notification("Processing Complete", "Processed 3 images.");
      ASSERT_TRUE(run_until([&] { return service.received.has_value(); }));
      EXPECT_EQ(service.received->app_name, "Veldari Detector");
      EXPECT_EQ(service.received->app_icon, "io.orlavine.VeldariDetector");
      EXPECT_EQ(service.received->desktop_entry, "io.orlavine.VeldariDetector");
      EXPECT_EQ(service.received->summary, "Processing Complete");
      EXPECT_EQ(service.received->body, "Processed 3 images.");
    }
    g_object_unref(bus);
    run_until([] { return false; }, 100);
  }
  g_test_dbus_down(dbus);
  g_object_unref(dbus);
}

}  // namespace
}  // namespace veldari::shell
