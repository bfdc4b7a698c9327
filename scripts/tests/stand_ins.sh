# Sourced by the scripts' tests: a scratch copy of the repository's top
# with this tree's scripts, a log of every stand-in's call, and a folder of
# stand-ins first on the path. Removed when the test ends.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
top="$scratch/top"
fakes="$scratch/bin"
calls="$scratch/calls"
mkdir -p "$top/scripts" "$fakes"
cp "$here/../run" "$here/../install-deps" "$top/scripts/"
: > "$calls"
export PATH="$fakes:$PATH"
export VELK_TEST_CALLS="$calls"

# stand_in NAME BODY: a program NAME on the path that logs its call, then
# runs BODY (a shell script, its arguments in "$@").
stand_in() {
  printf '#!/bin/sh\necho "%s $*" >> "$VELK_TEST_CALLS"\n%s\n' "$1" "$2" > "$fakes/$1"
  chmod +x "$fakes/$1"
}

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
called() { grep -q "^$1" "$calls"; }
not_called() { ! called "$1"; }
not() { ! "$@"; }
finish() {
  echo "--- calls ---"; cat "$calls"
  [ "$failures" -eq 0 ]
}
