#!/usr/bin/env python3
"""Where a running process's resident memory is: bench/rss_breakdown.py PID

Reads /proc/PID/smaps and sorts every mapping's resident size into groups: the program, each
shared library (code and data together), the main heap, malloc's thread arenas, thread stacks and
other anonymous memory. A thread stack is a read-write mapping right above its guard page (a small
no-access mapping); an arena starts on a 64 MB boundary. Prints MB per group, largest first; the
total is VmRSS.
"""

import os
import re
import sys

HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$")
ARENA_ALIGN = 64 << 20


def mappings(pid):
    current = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            m = HEADER.match(line)
            if m:
                if current:
                    yield current
                current = {"start": int(m.group(1), 16), "end": int(m.group(2), 16),
                           "perms": m.group(3), "name": m.group(4).strip(), "rss": 0}
            elif line.startswith("Rss:") and current:
                current["rss"] = int(line.split()[1])
    if current:
        yield current


def classify(maps, exe):
    groups = {}
    previous = None
    for m in maps:
        name = m["name"]
        if name == exe:
            group = "program " + os.path.basename(name)
        elif name.startswith("/"):
            group = os.path.basename(name)
        elif name == "[heap]":
            group = "main heap (brk)"
        elif name.startswith("["):
            group = name
        elif "w" in m["perms"]:
            guarded = (previous is not None and previous["end"] == m["start"]
                       and previous["perms"].startswith("---") and not previous["name"]
                       and previous["end"] - previous["start"] <= (1 << 16))
            if m["start"] % ARENA_ALIGN == 0:
                group = "malloc thread arenas"
            elif guarded:
                group = "thread stacks"
            else:
                group = "other anonymous (large allocations, buffers)"
        else:
            group = "reserved, no access"
        groups[group] = groups.get(group, 0) + m["rss"]
        previous = m
    return groups


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: rss_breakdown.py PID")
    pid = sys.argv[1]
    exe = os.readlink(f"/proc/{pid}/exe")
    groups = classify(list(mappings(pid)), exe)
    total = sum(groups.values())
    threads = len(os.listdir(f"/proc/{pid}/task"))
    print(f"resident {total / 1024:.1f} MB, {threads} threads")
    for group, kb in sorted(groups.items(), key=lambda item: -item[1]):
        if kb >= 64:
            print(f"  {kb / 1024:6.2f} MB  {group}")
    small = sum(kb for kb in groups.values() if kb < 64)
    print(f"  {small / 1024:6.2f} MB  everything under 64 KB each")


if __name__ == "__main__":
    main()
