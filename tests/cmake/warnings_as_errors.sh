#!/usr/bin/env bash
# Warnings fail the project's own builds (the default one, CI's RelWithDebInfo, Debug) and never a
# build made for installing or benchmarking (Release, a packager's None) unless it asks for it.
# Configures the tree in temporary folders and reads the compile commands.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
check() {
  local want=$1
  shift
  local dir
  dir=$(mktemp -d "$tmp/build.XXXXXX")
  cmake -S "$src" -B "$dir" -G Ninja "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; status=1; return; }
  local got=no
  grep -q -- ' -Werror ' "$dir/compile_commands.json" && got=yes
  if [[ $got != "$want" ]]; then
    echo "configured with '$*': warnings as errors: $got, expected $want"
    status=1
  fi
}
check yes
check yes -DCMAKE_BUILD_TYPE=RelWithDebInfo
check no -DCMAKE_BUILD_TYPE=Release
check no -DCMAKE_BUILD_TYPE=None
check yes -DCMAKE_BUILD_TYPE=Release -DHOLVANE_WARNINGS_AS_ERRORS=ON
check no -DHOLVANE_WARNINGS_AS_ERRORS=OFF
exit "$status"
