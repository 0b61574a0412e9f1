#!/usr/bin/env python3
"""Reads the sanitizer report files of one run and fails when a report names our code.

Usage: read_reports.py SOURCE_ROOT REPORT_FOLDER

Each runtime file holds the reports of one process (the runtimes write them through log_path);
ctest's log of every case's output is read too, for the UBSan lines that go to stderr. A report
counts against the run when any of its lines names a source file under one of the project's own
folders: a frame of ours on a stack, or the place of a UBSan runtime error. A report that names
only library frames is library noise and only counted. Exit statuses are ctest's to judge: a
report never changes one, and a crash always does (scripts/sanitize checks both with a probe).
"""
import os
import re
import sys

# Lines that begin a new report inside one file.
STARTS = re.compile(
    r"^(==\d+==ERROR: |WARNING: ThreadSanitizer: |Direct leak of |Indirect leak of |.*: runtime error: )"
)
# Lines that end the last report and begin none (summaries and the runtime's own notes).
FRAME = re.compile(r"^\s+#\d+ ")
ENDS = re.compile(r"^(SUMMARY: |ThreadSanitizer: reported |ThreadSanitizer: Matched |Suppressions used:|==\d+==ABORTING|HINT: )")
# The runtimes' tallies of the suppressions that matched (print_suppressions=1): TSan's
# "<count> race:<pattern>" under "ThreadSanitizer: Matched", LSan's "<count> <bytes> <pattern>"
# under "Suppressions used:".
TSAN_USED = re.compile(r"^\s*(\d+) (\w+:\S+)\s*$")
LSAN_USED = re.compile(r"^\s*(\d+)\s+\d+\s+(\S+)\s*$")


def suppressions_used(text, used):
    tally = None
    for line in text.splitlines():
        if line.startswith("ThreadSanitizer: Matched "):
            tally = TSAN_USED
        elif line.startswith("Suppressions used:"):
            tally = LSAN_USED
        elif tally is not None:
            match = tally.match(line)
            if match:
                key = match.group(2) if tally is TSAN_USED else "leak:" + match.group(2)
                used[key] = used.get(key, 0) + int(match.group(1))
            elif not line.strip().startswith("count") and line.strip() != "":
                tally = None


def reports_of(text):
    report = []
    for line in text.splitlines():
        # A UBSan report is its line and one stack, ended by a blank line: in a test's output the
        # lines after it are the test's own.
        if report and "runtime error:" in report[0] and not line.strip():
            yield report
            report = []
            continue
        if STARTS.match(line):
            if report:
                yield report
            report = [line]
        elif ENDS.match(line):
            if report:
                yield report
            report = []
        elif report:
            report.append(line)
    if report:
        yield report


def main():
    root, folder = sys.argv[1], sys.argv[2]
    # A source file of ours, by its path from the root or as the compiler saw it from a build folder
    # ("../../launcher/...": what a build through ccache with CCACHE_BASEDIR leaves in the debug
    # information).
    ours = re.compile(r"(?:" + re.escape(os.path.abspath(root) + os.sep) + r"|(?<![\w./-])(?:\.\./)+)(?:launcher|testkit|demo|bench)/")
    ours_kinds = {}
    library = 0
    shown = []
    used = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as handle:
            text = handle.read()
        suppressions_used(text, used)
        for report in reports_of(text):
            # A heading with nothing under it (LeakSanitizer's, before its leaks) is no report.
            if "runtime error:" not in report[0] and not any(FRAME.match(line) for line in report):
                continue
            if any(ours.search(line) for line in report):
                kind = report[0].strip()[:90]
                ours_kinds[kind] = ours_kinds.get(kind, 0) + 1
                if len(shown) < 20:
                    shown.append((name, report))
            else:
                library += 1
    for name, report in shown:
        print(f"--- {name}")
        print("\n".join(report[:60]))
    total = sum(ours_kinds.values())
    print(f"sanitizer reports naming our code: {total}; library-only reports (not held against the run): {library}")
    for kind, count in sorted(ours_kinds.items(), key=lambda item: -item[1]):
        print(f"  {count:4d}  {kind}")
    # What each suppression held back in this run: one that never matches can go.
    print("suppressions that matched:" + ("" if used else " none"))
    for pattern, count in sorted(used.items(), key=lambda item: -item[1]):
        print(f"  {count:6d}  {pattern}")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
