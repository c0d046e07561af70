#!/usr/bin/env python3
"""Runs a check command and records it as one JUnit test case, so that count_results.py counts it
with the tests: failed when the command exits non-zero or cannot be started, with its output as
the failure text.

    junit_check.py RESULT_FILE SUITE NAME -- COMMAND [ARG...]
"""
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET


def main(argv):
    if len(argv) < 6 or argv[4] != "--":
        sys.exit(__doc__)
    result_file, suite, name, command = argv[1], argv[2], argv[3], argv[5:]
    start = time.monotonic()
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        code, output = run.returncode, run.stdout
    except OSError as exc:
        code, output = 127, f"cannot run {command[0]}: {exc}"
    elapsed = time.monotonic() - start

    testsuite = ET.Element("testsuite", name=suite, tests="1", failures="0" if code == 0 else "1",
                           errors="0", time=f"{elapsed:.3f}")
    case = ET.SubElement(testsuite, "testcase", classname=suite, name=name, time=f"{elapsed:.3f}")
    if code != 0:
        failure = ET.SubElement(case, "failure", message=f"{' '.join(command)} exited {code}")
        failure.text = output
    ET.SubElement(case, "system-out").text = output
    os.makedirs(os.path.dirname(os.path.abspath(result_file)), exist_ok=True)
    ET.ElementTree(testsuite).write(result_file, encoding="utf-8", xml_declaration=True)

    print(f"[{suite}] {name}: {'ok' if code == 0 else 'FAILED'}")
    if code != 0:
        sys.stdout.write(output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
