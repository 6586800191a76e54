"""A small GTK window for accessibility tests: its application name, window title and labels come from
the command line. Prints "ready" once the window is shown; ends on SIGTERM or when stdin closes."""
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

name, title, *labels = sys.argv[1:]
GLib.set_prgname(name)
GLib.set_application_name(name)

window = Gtk.Window(title=title)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for text in labels:
    box.add(Gtk.Label(label=text))
box.add(Gtk.Button(label="Leave"))
window.add(box)
window.show_all()

GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN,
                  lambda *_: Gtk.main_quit())


def ready():
    print("ready", flush=True)
    return False


GLib.timeout_add(200, ready)
Gtk.main()
