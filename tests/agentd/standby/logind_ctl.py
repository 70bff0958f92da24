#!/usr/bin/python3
"""Plays the system's side of logind for the standby tests, on the private bus in DBUS_SYSTEM_BUS_ADDRESS where
python-dbusmock's logind template runs:

  logind_ctl.py sleep true|false     emits PrepareForSleep
  logind_ctl.py held WHO             prints how many "delay" sleep locks WHO holds
  logind_ctl.py wait COUNT WHO MS    waits up to MS for WHO to hold COUNT locks; prints the count and the time
                                     waited in ms, exits 1 on time-out
"""
import os
import sys
import time

import dbus

bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
logind = bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")


def held(who):
    return sum(1 for what, owner, _why, mode, _uid, _pid in
               logind.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")
               if what == "sleep" and owner == who and mode == "delay")


command = sys.argv[1]
if command == "sleep":
    logind.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                      [dbus.Boolean(sys.argv[2] == "true")], dbus_interface="org.freedesktop.DBus.Mock")
elif command == "held":
    print(held(sys.argv[2]))
elif command == "wait":
    want, who, limit = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    start = time.monotonic()
    while True:
        count = held(who)
        waited = int((time.monotonic() - start) * 1000)
        if count == want:
            print(count, waited)
            sys.exit(0)
        if waited > limit:
            print(count, waited)
            sys.exit(1)
        time.sleep(0.01)
else:
    sys.exit("unknown command " + command)
