#!/bin/sh
# Runs inside `dbus-run-session -- sh keyring_session.sh COMMAND...`: starts
# a Secret Service (gnome-keyring, secrets component only) whose login
# keyring is unlocked with the password in KEYRING_PASSWORD, empty when it is
# unset (an empty line; no input at all would make it prompt), then runs
# COMMAND. HOME and XDG_DATA_HOME must point into the test's own directory,
# where the keyring file is kept.
set -e
printf '%s\n' "${KEYRING_PASSWORD-}" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon may return before it holds the Secret Service's name: a
# command asking first would have the bus start a second daemon, which
# reads the keyring file while this one still writes it.
gdbus wait --session --timeout=300 org.freedesktop.secrets
"$@"
