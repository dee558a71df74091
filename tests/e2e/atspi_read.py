#!/usr/bin/python3
"""Reads one application's accessibility tree over AT-SPI, as a screen reader would.

Usage:
  atspi_read.py tree PID                       every object: role, name, states (no text)
  atspi_read.py find PID [--role R] [--name N] [--within NAME]
                                               matching objects with text, selection,
                                               value, extents and action names
  atspi_read.py act PID --role R --name N --action A [--no-reply]
                                               performs action A on the first match;
                                               --no-reply: sends the request and leaves, for
                                               an action that opens a modal dialog before it
                                               answers (a menu item's Press)

Prints one JSON document on stdout. Exit status 3: the application is not (yet) on the
accessibility bus; 4: nothing matched for "act".
"""

import argparse
import json
import os
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# Bounded calls: a hung application fails the read instead of blocking it.
Atspi.set_timeout(5000, 5000)


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:  # an application that left the bus meanwhile
            continue
    return None


def walk(node, path=()):
    yield node, path
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, path + (i,))


def states(node):
    return sorted(Atspi.StateType(s).value_nick for s in node.get_state_set().get_states())


def summary(node, path):
    return {'path': list(path), 'role': node.get_role_name(), 'name': node.get_name() or '',
            'states': states(node)}


def details(node, path):
    info = summary(node, path)
    info['description'] = node.get_description() or ''
    interfaces = set(node.get_interfaces())
    info['interfaces'] = sorted(interfaces)
    if 'Text' in interfaces:
        count = Atspi.Text.get_character_count(node)
        info['characterCount'] = count
        info['text'] = Atspi.Text.get_text(node, 0, count)
        info['caret'] = Atspi.Text.get_caret_offset(node)
        selections = []
        for i in range(Atspi.Text.get_n_selections(node)):
            r = Atspi.Text.get_selection(node, i)
            selections.append({'start': r.start_offset, 'end': r.end_offset,
                               'text': Atspi.Text.get_text(node, r.start_offset, r.end_offset)})
        info['selections'] = selections
    if 'Value' in interfaces:
        # The maximum first: for a scroll bar that follows a growing range, a current
        # value read afterwards is at least the maximum read, never behind it.
        maximum = Atspi.Value.get_maximum_value(node)
        minimum = Atspi.Value.get_minimum_value(node)
        info['value'] = {'current': Atspi.Value.get_current_value(node), 'minimum': minimum, 'maximum': maximum}
    if 'Component' in interfaces:
        e = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        info['extents'] = {'x': e.x, 'y': e.y, 'width': e.width, 'height': e.height}
    if 'Action' in interfaces:
        info['actions'] = [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]
    return info


def accessibility_bus():
    address = os.environ.get('AT_SPI_BUS_ADDRESS')
    if not address:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        reply = session.call_sync('org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress', None,
                                  GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, 5000, None)
        address = reply.unpack()[0]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def do_action_without_reply(node, index):
    """DoAction as a message that expects no reply: the application may run a modal dialog's
    loop before it would answer, and a waiting caller would time out."""
    message = Gio.DBusMessage.new_method_call(node.app.bus_name, node.path, 'org.a11y.atspi.Action', 'DoAction')
    message.set_body(GLib.Variant('(i)', (index,)))
    message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
    bus = accessibility_bus()
    bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
    bus.flush_sync(None)


def matches(node, role, name):
    return (role is None or node.get_role_name() == role) and (name is None or (node.get_name() or '') == name)


def search(app, role, name, within):
    roots = [(app, ())]
    if within is not None:
        roots = [(n, p) for n, p in walk(app) if (n.get_name() or '') == within]
    seen = set()
    for root, root_path in roots:
        for node, path in walk(root, root_path):
            if path not in seen and matches(node, role, name):
                seen.add(path)
                yield node, path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('command', choices=['tree', 'find', 'act'])
    parser.add_argument('pid', type=int)
    parser.add_argument('--role')
    parser.add_argument('--name')
    parser.add_argument('--within')
    parser.add_argument('--action')
    parser.add_argument('--no-reply', action='store_true')
    args = parser.parse_args()

    app = application(args.pid)
    if app is None:
        print(json.dumps({'error': f'no application with process id {args.pid} on the accessibility bus'}))
        return 3
    if args.command == 'tree':
        print(json.dumps([summary(n, p) for n, p in walk(app)]))
        return 0
    if args.command == 'find':
        print(json.dumps([details(n, p) for n, p in search(app, args.role, args.name, args.within)]))
        return 0
    for node, path in search(app, args.role, args.name, args.within):
        names = [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]
        if args.action not in names:
            print(json.dumps({'error': f'{args.role} "{args.name}" offers {names}, not "{args.action}"'}))
            return 4
        if args.no_reply:
            do_action_without_reply(node, names.index(args.action))
            print(json.dumps({'sent': True, 'path': list(path)}))
            return 0
        done = Atspi.Action.do_action(node, names.index(args.action))
        print(json.dumps({'done': bool(done), 'path': list(path)}))
        return 0
    print(json.dumps({'error': f'no {args.role} named "{args.name}"'}))
    return 4


if __name__ == '__main__':
    sys.exit(main())
