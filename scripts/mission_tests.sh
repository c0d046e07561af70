#!/usr/bin/env bash
# Runs the mission tests (platform/vexa_sim/test/mission/*.test, each a whole flight) at most
# VEXA_MISSION_JOBS at a time, each result file where count_results.py counts it:
#
#   scripts/mission_tests.sh RESULTS_DIR [TEST_FILE...]     (default: every mission test)
#
# The clock of a flight waits for its programs, so flights that ask for more cores than the machine
# has do not fail, they all get slow together: a flight keeps some 1.5 cores busy, so by default
# half the cores' count fly at once (at least 1). Run on a built workspace (test.sh).
set -euo pipefail
source "$(dirname "$0")/env.sh"
source_workspace
unset ROS_HOSTNAME
export ROS_IP=127.0.0.1

results=${1:?usage: scripts/mission_tests.sh RESULTS_DIR [TEST_FILE...]}
shift
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=("$REPO"/platform/vexa_sim/test/mission/*.test)
cores=$(nproc 2>/dev/null || echo 4)
jobs=${VEXA_MISSION_JOBS:-$((cores / 2))}
[[ $jobs =~ ^[0-9]+$ ]] || { echo "mission_tests: VEXA_MISSION_JOBS must be a whole number (got '$jobs')" >&2; exit 2; }
[ "$jobs" -ge 1 ] || jobs=1
mkdir -p "$results" "$WS/log"
echo "mission_tests: ${#tests[@]} flights, at most $jobs at a time"

# As catkin's run_tests runs a rostest: a test that ends without its result file counts as failed.
run_tests_py=$ROS_PREFIX/share/catkin/cmake/test/run_tests.py
export results run_tests_py WS
fly() {
  local name log
  name=$(basename "$1" .test)
  log=$WS/log/mission_$name.log
  if /usr/bin/python3 "$run_tests_py" "$results/vexa_sim/rostest-test_mission_$name.xml" \
      "rostest --package=vexa_sim --results-filename test_mission_$name.xml --results-base-dir '$results' '$1'" \
      >"$log" 2>&1 && grep -q 'RESULT: SUCCESS' "$log"; then
    echo "[mission] $name: ok"
  else
    echo "[mission] $name: FAILED (log: $log)"
    grep -E '^\[ *(FAILED|RUN) *\]|Failure|the mission did not|time limit' "$log" | head -20 || true
  fi
}
export -f fly
printf '%s\n' "${tests[@]}" | xargs -P "$jobs" -I{} bash -c 'fly "$1"' _ {}
