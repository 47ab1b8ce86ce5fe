"""A stand-in for logind's Inhibit call on the bus it is given (the tests' own "system" bus).

Each Inhibit call gets the write end of a fresh pipe, as logind hands out; the lock is
released when every copy of that end is closed, which this script sees as the end of the pipe.
It prints one line per event, flushed, for the test to read:
    ready
    inhibit WHAT WHO WHY MODE
    released N        (N counts the locks released so far)
"""
import os
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
  </interface>
</node>
"""

released = 0
lock = threading.Lock()


def say(line):
    print(line, flush=True)


def watch(read_end):
    global released
    while os.read(read_end, 4096):
        pass
    os.close(read_end)
    with lock:
        released += 1
        say(f"released {released}")


def on_call(connection, sender, path, interface, method, params, invocation):
    what, who, why, mode = params.unpack()
    read_end, write_end = os.pipe()
    fds = Gio.UnixFDList.new_from_array([write_end])  # takes write_end over
    say(f"inhibit {what} {who.replace(' ', '_')} {why.replace(' ', '_')} {mode}")
    threading.Thread(target=watch, args=(read_end,), daemon=True).start()
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def main():
    address = sys.argv[1]
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/org/freedesktop/login1", info, on_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        say("ready")

    Gio.bus_own_name_on_connection(connection, "org.freedesktop.login1",
                                   Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
