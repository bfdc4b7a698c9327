#!/usr/bin/env bash
# install-deps while another package manager holds apt's lock: one line that
# says apt is busy, then apt once the lock is free, not apt's own error
# (status 100). The stand-in apt-get answers as apt does when the lock is
# held; the tree has no web UI, so only packages are asked for.
source "$(dirname "$0")/stand_ins.sh"

lock="$scratch/lock-frontend"
: > "$lock"
export VELK_APT_LOCKS="$scratch/lists-lock $lock"
stand_in dpkg-query 'exit 1'  # nothing is installed
stand_in sudo 'exec "$@"'
stand_in apt-get "if ! flock -n '$lock' true; then
  echo 'E: Could not get lock $lock. It is held by process 1 (apt-get)' >&2; exit 100; fi
echo \"apt-get ran at \$(date +%s%N)\" >> \"\$VELK_TEST_CALLS\""

# The other package manager: holds the lock until install-deps has said that
# apt is busy (or a minute has passed, then the check below fails), and notes
# when it lets go (just before the lock is released). A fixed hold would end
# before install-deps got to apt on a loaded machine.
flock "$lock" sh -c "touch '$scratch/held'
  while [ ! -e '$scratch/let-go' ]; do sleep 0.05; done; date +%s%N > '$scratch/freed'" &
holder=$!
while [ ! -e "$scratch/held" ]; do sleep 0.05; done
status=0
"$top/scripts/install-deps" > "$scratch/out" 2>&1 &
installer=$!
for _ in $(seq 1200); do
  grep -q "apt is busy" "$scratch/out" && break
  sleep 0.05
done
touch "$scratch/let-go"
wait "$installer" || status=$?
wait "$holder"
cat "$scratch/out"

check "install-deps succeeds (status $status)" test "$status" -eq 0
check "it says once that apt is busy" test "$(grep -c '^install-deps: apt is busy' "$scratch/out")" -eq 1
check "apt's own lock error is not shown" not grep -q "Could not get lock" "$scratch/out"
check "apt ran, twice (update, install)" test "$(grep -c '^apt-get ran at' "$calls")" -eq 2
first_apt=$(grep -m1 '^apt-get ran at' "$calls" | awk '{print $4}' || true)
check "apt ran only after the lock was free" test "${first_apt:-0}" -ge "$(cat "$scratch/freed")"

: > "$calls"
"$top/scripts/install-deps" > "$scratch/out" 2>&1
check "with apt free nothing is said about it" not grep -q "apt is busy" "$scratch/out"
finish
