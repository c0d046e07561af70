#!/usr/bin/env bash
# Builds and runs every test (unit, node and mission), then prints one line "N passed, N failed".
# Exits non-zero on any failure, on a failed build, or when no test ran.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$REPO/scripts/build.sh" tests || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }
source_workspace
# Tests talk over loopback only, whatever the machine's host name resolves to.
unset ROS_HOSTNAME
export ROS_IP=127.0.0.1

results="$WS/build/test_results"
rm -rf "$results"
cd "$WS"
# The mission flights, a few at a time (mission_tests.sh), beside everything else; their results
# in a folder of their own, which run_tests does not empty.
"$REPO/scripts/mission_tests.sh" "$results/mission" >"$WS/mission_tests.log" 2>&1 &
missions=$!
# run_tests exits 0 even when tests fail: the verdict comes from the result files below.
catkin_make -j"$JOBS" "${CATKIN_ARGS[@]}" run_tests 2>&1 | tee "$WS/run_tests.log" | grep -E '^\[ *(RUN|OK|FAILED|PASSED) *\]|^\[ROSTEST\]|FAILURE|Error' || true

# catkin_lint of each package, clean at its default level (--strict: a warning fails too), counted
# with the tests. After run_tests, which empties the results folder first.
for pkg in vexa_core platform/vexa_sim; do
  /usr/bin/python3 "$REPO/scripts/junit_check.py" "$results/catkin_lint/$(basename "$pkg").xml" \
    catkin_lint "$(basename "$pkg")" -- catkin_lint --strict "$REPO/$pkg"
done

# The install space alone flies the mission, and what `make sim` prints and how it ends, run as a
# user runs it: the usage, the exit statuses of a bad value and a time-out, a whole mission, two
# interrupted ones (SIGINT to the process group and to the script alone), and one whose
# sortie_director ends. Each counted as a test; side by side, each on a master of its own (their
# builds take turns on the workspace's build lock).
checks=()
/usr/bin/python3 "$REPO/scripts/junit_check.py" "$results/install/install_space.xml" \
  install_space mission_from_install_space -- "$REPO/scripts/install_check.sh" &
checks+=($!)
for check in help exit-status mission interrupt-group interrupt-script program-died; do
  /usr/bin/python3 "$REPO/scripts/junit_check.py" "$results/sim_script/$check.xml" \
    sim_script "$check" -- /usr/bin/python3 "$REPO/scripts/sim_test.py" "$check" &
  checks+=($!)
done
wait "${checks[@]}" || true

missions_status=0
wait "$missions" || missions_status=$?
cat "$WS/mission_tests.log"
# Counted as a failure when the flights could not be run at all (each flight has its own result).
if [ "$missions_status" -ne 0 ]; then
  /usr/bin/python3 "$REPO/scripts/junit_check.py" "$results/mission/runner.xml" mission_tests runner -- \
    bash -c 'cat "$1"; exit "$2"' _ "$WS/mission_tests.log" "$missions_status"
fi
exec /usr/bin/python3 "$REPO/scripts/count_results.py" "$results"
