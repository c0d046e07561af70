#!/usr/bin/env bash
# The packages as a user installs them: `catkin_make install` of the workspace, then the whole
# mission in simulation (scripts/sim.sh, as fast as possible) from the install space alone, in an
# environment of its own with nothing of devel/ in it. Exits 0 once the vehicle has landed;
# `make test` counts it as one test.
set -euo pipefail
source "$(dirname "$0")/env.sh"

mkdir -p "$WS/log"
build_log=$WS/log/install_build.log
# Afresh: files of an earlier install would hide one that is no longer installed.
rm -rf "$WS/install"
if ! VEXA_SKIP_DEPS=1 "$REPO/scripts/build.sh" install >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  echo "install_check: catkin_make install failed (log: $build_log)"
  exit 1
fi

clean=(env -i HOME="$HOME" PATH=/usr/bin:/bin TERM=dumb LANG=C.UTF-8 VEXA_WS="$WS" JOBS="$JOBS"
       VEXA_SPACE=install VEXA_SKIP_DEPS=1)
# Both packages must resolve to the install space, or the flight below would prove nothing.
"${clean[@]}" bash --noprofile --norc -c '
  source "$1/scripts/env.sh"; source_workspace
  for pkg in vexa_core vexa_sim; do
    dir=$(rospack find "$pkg" 2>&1) || true
    case "$dir" in
      "$WS/install/"*) echo "install_check: $pkg from $dir" ;;
      *) echo "install_check: $pkg is not taken from $WS/install (got: $dir)"; exit 1 ;;
    esac
  done' _ "$REPO"
"${clean[@]}" "$REPO/scripts/sim.sh" 13 0 A_LEFT
