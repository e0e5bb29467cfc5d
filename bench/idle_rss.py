#!/usr/bin/env python3
"""Idle resident memory of the headless host with N accounts online against the fake platform.

  bench/idle_rss.py BUILD_DIR [--accounts N] [--settle S] [--runs R] [--plain]

Starts ruda-sim (TLS unless --plain) with N apps, writes a temporary run directory through
`ruda setting set` and `ruda account add`, starts `ruda --headless` with auto-login, waits until
every account's status line says it is online, lets it settle for S seconds and then reads the
resident size by mapping group (rss_breakdown.py) and the threads by name. With R runs the
breakdown of the run with the median total is printed, with every run's total beside it.
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rss_breakdown  # noqa: E402

ONLINE = "在线"


def ruda_command(ruda, *args):
    result = subprocess.run([ruda, *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"ruda {' '.join(args)}: {result.stderr.strip()}")


def read_until(stream, predicate, timeout):
    deadline = time.monotonic() + timeout
    buffered = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if not ready:
            continue
        chunk = os.read(stream.fileno(), 65536).decode("utf-8", "replace")
        if not chunk:
            break
        buffered += chunk
        *lines, buffered = buffered.split("\n")
        for line in lines:
            if predicate(line):
                return line
    return None


def stop(*processes):
    """SIGTERM to each process still running, SIGKILL after 10 s."""
    for process in processes:
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = re.sub(r"-\d+$", "-N", comm.read().strip())
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return names


def one_run(build, accounts, settle, plain, hold=0):
    app_dir = os.path.join(build, "src", "app")
    ruda, sim = os.path.join(app_dir, "ruda"), os.path.join(app_dir, "ruda-sim")
    appids = [str(102000100 + i) for i in range(accounts)]
    sim_args = [sim] + ([] if plain else ["--tls"])
    for appid in appids:
        sim_args += ["--app", f"{appid}:secret{appid}"]
    platform = subprocess.Popen(sim_args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    host = None
    try:
        base = platform.stdout.readline().decode().split()[1]
        ca_file = None if plain else platform.stdout.readline().decode().split()[1]
        with tempfile.TemporaryDirectory(prefix="ruda-idle-") as run_dir:
            sets = [("token", base + "app/getAppAccessToken", "endpoints"),
                    ("openapi", base, "endpoints"), ("自动登录", "开启", "setting")]
            if ca_file:
                sets.append(("ca_file", ca_file, "endpoints"))
            for key, value, section in sets:
                ruda_command(ruda, "setting", "set", key, value, "--section", section,
                             "--dir", run_dir)
            for appid in appids:
                ruda_command(ruda, "account", "add", "--appid", appid, "--secret",
                             f"secret{appid}", "--domain", "public", "--kind", "websocket",
                             "--dir", run_dir)
            host = subprocess.Popen([ruda, "--headless", "--dir", run_dir],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL)
            online = set()

            def counts(line):
                fields = line.split("\t")
                if "状态" in fields and fields[-1] == ONLINE:
                    online.add(fields[fields.index("状态") + 1])
                return len(online) >= accounts

            if read_until(host.stdout, counts, 30) is None:
                sys.exit(f"only {len(online)} of {accounts} accounts came online")
            time.sleep(settle)
            if hold:
                print(f"host pid {host.pid}, held {hold} s", flush=True)
                time.sleep(hold)
            groups = rss_breakdown.classify(list(rss_breakdown.mappings(host.pid)),
                                            os.readlink(f"/proc/{host.pid}/exe"))
            return groups, thread_names(host.pid)
    finally:
        stop(host, platform)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--accounts", type=int, default=10)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--plain", action="store_true", help="no TLS between host and fake")
    parser.add_argument("--hold", type=float, default=0, help="seconds to keep the host for a look")
    args = parser.parse_args()
    results = [one_run(args.build, args.accounts, args.settle, args.plain, args.hold)
               for _ in range(args.runs)]
    results.sort(key=lambda result: sum(result[0].values()))
    groups, threads = results[len(results) // 2]
    totals = ", ".join(f"{sum(g.values()) / 1024:.1f}" for g, _ in results)
    print(f"idle with {args.accounts} accounts online: resident {sum(groups.values()) / 1024:.1f} MB"
          f" (runs: {totals} MB), {sum(threads.values())} threads")
    kinds = {}
    for group, kb in groups.items():
        kind = ("program" if group.startswith("program ") else
                "shared libraries" if ".so" in group else
                "heap (brk and arenas)" if "heap" in group or "arenas" in group else group)
        kinds[kind] = kinds.get(kind, 0) + kb
    print("  by kind: " + ", ".join(f"{kind} {kb / 1024:.1f}"
                                    for kind, kb in sorted(kinds.items(), key=lambda i: -i[1])
                                    if kb >= 64))
    for group, kb in sorted(groups.items(), key=lambda item: -item[1]):
        if kb >= 64:
            print(f"  {kb / 1024:6.2f} MB  {group}")
    small = sum(kb for kb in groups.values() if kb < 64)
    print(f"  {small / 1024:6.2f} MB  everything under 64 KB each")
    print("threads: " + ", ".join(f"{name} x{n}" for name, n in sorted(threads.items())))


if __name__ == "__main__":
    main()
