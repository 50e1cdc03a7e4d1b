#!/usr/bin/env python3
"""CPU seconds used by a process and every process under it over a measurement, by executable.

    tree_cpu.py <root-pid> <seconds>

Prints one JSON object: the wall time, the CPU seconds, how many processes of the tree ended
meanwhile, how many are left, and the CPU seconds by executable name.
"""
import json, os, sys, time

root, seconds = int(sys.argv[1]), float(sys.argv[2])
tick = os.sysconf("SC_CLK_TCK")

def executable(pid, comm):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        return os.path.basename(argv0) or comm
    except OSError:
        return comm

names = {}

def tree():
    """Every process under the root, keyed by pid and start time so that a reused pid is a new process."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        # ppid, start time, own user+system time (all threads, live and ended), and the time of
        # the children it has collected.
        stats[int(entry)] = (int(fields[1]), int(fields[19]), text[text.index("(") + 1:text.rindex(")")],
                             int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14]))
    children = {}
    for pid, stat in stats.items():
        children.setdefault(stat[0], []).append(pid)
    found, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid not in stats:
            continue
        parent, start, comm, own, collected = stats[pid]
        key = (pid, start)
        if key not in names:
            names[key] = executable(pid, comm)
        found[key] = (parent, own + collected)
        todo.extend(children.get(pid, []))
    return found

first = tree()
began = time.monotonic()
last = dict(first)
while (left := began + seconds - time.monotonic()) > 0:
    # Sampled twice a second so that a process which ends in between has little time unseen.
    time.sleep(min(0.5, left))
    last.update(tree())
final = tree()
wall = time.monotonic() - began
last.update(final)

alive = {pid for pid, _ in final}
used, ended = {}, 0
for key, (parent, total) in last.items():
    before = first[key][1] if key in first else 0
    if key not in final:
        ended += 1
        # A process collected by a parent in the tree shows its whole life in that parent's
        # collected time; only the part before the measurement is taken off here.
        if parent in alive:
            total = 0
    used[names[key]] = used.get(names[key], 0) + total - before
print(json.dumps({"wall": wall, "cpu": sum(used.values()) / tick, "ended": ended,
                  "processes": len(final), "by_name": {name: ticks / tick for name, ticks in used.items()}}))
