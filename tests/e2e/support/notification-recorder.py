#!/usr/bin/python3
"""A desktop notification service for the tests: owns org.freedesktop.Notifications on the
session bus it runs under (start it with dbus-run-session), writes every call as one JSON line
on standard output, and on a line {"invoke": id} from standard input acts as the user clicking
the notification: ActionInvoked(id, "default"), then NotificationClosed(id, 2).

The first line it writes is {"event": "ready", "address": <the bus address>}, once the name is held.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.Notifications'
OBJECT_PATH = '/org/freedesktop/Notifications'
CLOSED_BY_USER = 2
CLOSED_BY_CALL = 3


def emit(record):
    sys.stdout.write(json.dumps(record) + '\n')
    sys.stdout.flush()


class Recorder(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, OBJECT_PATH)
        self.next_id = 1

    @dbus.service.method(BUS_NAME, in_signature='', out_signature='as')
    def GetCapabilities(self):
        # No "body-markup": bodies are plain text.
        return ['actions', 'body']

    @dbus.service.method(BUS_NAME, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('corvane-test-recorder', 'corvane', '1.0', '1.2')

    @dbus.service.method(BUS_NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id:
            notification_id = int(replaces_id)
        else:
            notification_id = self.next_id
            self.next_id += 1
        emit({'event': 'notify', 'id': notification_id, 'appName': str(app_name), 'replacesId': int(replaces_id),
              'summary': str(summary), 'body': str(body), 'actions': [str(a) for a in actions],
              'hints': sorted(str(k) for k in hints.keys())})
        return dbus.UInt32(notification_id)

    @dbus.service.method(BUS_NAME, in_signature='u', out_signature='')
    def CloseNotification(self, notification_id):
        emit({'event': 'close', 'id': int(notification_id)})
        self.NotificationClosed(notification_id, CLOSED_BY_CALL)

    @dbus.service.signal(BUS_NAME, signature='us')
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(BUS_NAME, signature='uu')
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    recorder = Recorder(bus)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command = json.loads(line)
        if 'invoke' in command:
            notification_id = dbus.UInt32(command['invoke'])
            recorder.ActionInvoked(notification_id, command.get('action', 'default'))
            recorder.NotificationClosed(notification_id, CLOSED_BY_USER)
            emit({'event': 'invoked', 'id': int(command['invoke'])})
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    emit({'event': 'ready', 'address': os.environ.get('DBUS_SESSION_BUS_ADDRESS', ''), 'name': name.get_name()})
    loop.run()


if __name__ == '__main__':
    main()
