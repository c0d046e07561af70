#!/usr/bin/env python3
"""Counts test cases in the JUnit result files under a directory: prints "N passed, N failed"
(and the names of the failed ones) and exits 1 on any failure or when no test case ran."""
import glob
import os
import sys
import xml.etree.ElementTree as ET

root = sys.argv[1]
passed, failed, skipped, names = 0, 0, 0, []
for path in sorted(glob.glob(os.path.join(root, "**", "*.xml"), recursive=True)):
    try:
        tree = ET.parse(path)
    except ET.ParseError as exc:
        failed += 1
        names.append(f"{os.path.basename(path)}: unreadable result file ({exc})")
        continue
    for case in tree.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            names.append(f"{os.path.basename(path)}: {case.get('classname')}.{case.get('name')}")
        elif case.find("skipped") is not None or case.get("status") == "notrun":
            skipped += 1
        else:
            passed += 1
for name in names:
    print(f"FAILED {name}")
line = f"{passed} passed, {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
sys.exit(0 if failed == 0 and passed > 0 else 1)
