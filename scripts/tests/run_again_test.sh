#!/usr/bin/env bash
# scripts/run a second time on an unchanged tree: no package check and no
# CMake configuration, the program started at once. A changed package list
# or web UI lock file sets the tree up again.
source "$(dirname "$0")/stand_ins.sh"

mkdir -p "$top/apps/velk-dashboard/webui"
echo '{"lockfileVersion": 3}' > "$top/apps/velk-dashboard/webui/package-lock.json"
# install-deps asks dpkg and npm; here only its call counts.
printf '#!/bin/sh\necho install-deps >> "$VELK_TEST_CALLS"\n' > "$top/scripts/install-deps"
# CMake: configuring makes build.ninja and the program (which says that it
# started), building does nothing, the target list names the program first
# among as many targets as a real tree has (more than a pipe holds).
export VELK_TEST_TOP="$top"
stand_in cmake 'case "$1" in
  -S) program="$VELK_TEST_TOP/build/apps/velk-dashboard/backend/velk"
      mkdir -p "$(dirname "$program")"; : > "$VELK_TEST_TOP/build/build.ninja"
      printf "#!/bin/sh\necho velk started\n" > "$program"; chmod +x "$program" ;;
  --build) case "$*" in *"--target help"*) echo "velk: phony"; seq -f "target-%g: phony" 20000 ;; esac ;;
esac'

launch() { : > "$calls"; (cd "$scratch" && "$top/scripts/run") > "$scratch/out" 2>&1 || true; }

launch
check "the first launch sets the tree up" called "install-deps"
check "the first launch configures" called "cmake -S"
check "the first launch starts the program" grep -q "velk started" "$scratch/out"

# What makes it start at once: nothing runs but the build's own check (the
# target list, then the build) and the program. How fast that is on a real
# tree is bench/scripts-run's figure, not this test's: a loaded machine
# would fail a time limit here while doing the right thing.
launch
check "a second launch checks no package" not_called "install-deps"
check "a second launch does not configure" not_called "cmake -S"
check "a second launch still builds what changed" called "cmake --build build --target velk"
check "a second launch runs nothing but the build" test "$(cut -d' ' -f1-2 "$calls" | sort -u)" = "cmake --build"
check "a second launch starts the program" grep -q "velk started" "$scratch/out"

echo '{"lockfileVersion": 3, "changed": true}' > "$top/apps/velk-dashboard/webui/package-lock.json"
launch
check "a changed web UI lock file sets the tree up again" called "install-deps"
launch
check "and then not again" not_called "install-deps"

echo "# another package" >> "$top/scripts/install-deps"
launch
check "a changed package list sets the tree up again" called "install-deps"

rm "$top/build/build.ninja"
launch
check "a build tree without its configuration is configured again" called "cmake -S"
finish
