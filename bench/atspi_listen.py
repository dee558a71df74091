#!/usr/bin/python3
"""Listens to text events on the accessibility bus, as a screen reader does, for the flood
benchmark: registers for object:text-changed (inserted and removed text) and
object:text-caret-moved, prints "ready" once registered, and at SIGTERM or SIGINT prints the
number of events it received and ends.
"""

import signal
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

count = 0


def on_event(event):
    global count
    count += 1


def stop(*_):
    print(f'events {count}', flush=True)
    Atspi.event_quit()
    return GLib.SOURCE_REMOVE


listener = Atspi.EventListener.new(on_event)
for kind in ('object:text-changed', 'object:text-caret-moved'):
    listener.register(kind)
for number in (signal.SIGTERM, signal.SIGINT):
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, number, stop)
print('ready', flush=True)
Atspi.event_main()
sys.exit(0)
