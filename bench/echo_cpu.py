#!/usr/bin/env python3
"""CPU of the headless host per echoed group message, one in flight, by thread group.

  bench/echo_cpu.py BUILD_DIR [--messages N]

Starts ruda-sim (plain HTTP and WS) with one app and `ruda --headless` with the echo example
plug-in; once the account is online, pushes one group message at a time and waits for the echo's
send to reach the fake before the next, as a peer answering each message would. Prints the host's
CPU time per message (the frame's receipt and decoding, the delivery, the plug-in's log lines and
its send) and, per thread group, the CPU time and context switches per message, read from
/proc/PID/task. The fake runs in its own process, so none of its work is counted.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_rss  # noqa: E402

APPID = "102000100"


def per_thread_group(pid):
    """CPU ns and context switches of each thread group (names without their number)."""
    cpu, switches = collections.Counter(), collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as comm:
                group = re.sub(r"-?\d+$", "", comm.read().strip())
            with open(f"{base}/schedstat") as schedstat:
                cpu[group] += int(schedstat.read().split()[0])
            with open(f"{base}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches[group] += int(line.split()[1])
        except OSError:
            continue  # a thread that ended meanwhile
    return cpu, switches


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--messages", type=int, default=3000)
    args = parser.parse_args()
    app_dir = os.path.join(args.build, "src", "app")
    ruda, sim = os.path.join(app_dir, "ruda"), os.path.join(app_dir, "ruda-sim")
    platform = subprocess.Popen([sim, "--app", f"{APPID}:secret", "--commands"],
                                stdout=subprocess.PIPE, stdin=subprocess.PIPE)
    host = None
    try:
        base = platform.stdout.readline().decode().split()[1]
        with tempfile.TemporaryDirectory(prefix="ruda-echo-") as run_dir:
            for key, value, section in [("token", base + "app/getAppAccessToken", "endpoints"),
                                        ("openapi", base, "endpoints"),
                                        ("自动登录", "开启", "setting")]:
                idle_rss.ruda_command(ruda, "setting", "set", key, value, "--section", section,
                                      "--dir", run_dir)
            idle_rss.ruda_command(ruda, "account", "add", "--appid", APPID, "--secret", "secret",
                                  "--domain", "public", "--kind", "websocket", "--dir", run_dir)
            plugin = os.path.join(run_dir, "plugin", "echo.so")
            os.makedirs(os.path.dirname(plugin), exist_ok=True)
            shutil.copy(os.path.join(args.build, "sdk", "echo.so"), plugin)
            idle_rss.ruda_command(ruda, "plugin", "add", plugin, "--dir", run_dir)
            idle_rss.ruda_command(ruda, "plugin", "enable", "echo", "--dir", run_dir)
            host = subprocess.Popen([ruda, "--headless", "--dir", run_dir],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL)
            if idle_rss.read_until(host.stdout, lambda line: line.endswith("\t在线"), 30) is None:
                sys.exit("the account did not come online")

            def drain():  # the host's console lines, so that its writes never block
                while os.read(host.stdout.fileno(), 65536):
                    pass

            threading.Thread(target=drain, daemon=True).start()
            time.sleep(1)
            platform.stdin.write(b"requests on\n")
            platform.stdin.flush()
            cpu0, switches0 = per_thread_group(host.pid)
            start = time.monotonic()
            for i in range(args.messages):
                platform.stdin.write(f"group m{i}\n".encode())
                platform.stdin.flush()
                while not platform.stdout.readline().startswith(b"POST"):
                    pass
            seconds = time.monotonic() - start
            cpu1, switches1 = per_thread_group(host.pid)
    finally:
        idle_rss.stop(host, platform)
    n = args.messages
    total = sum(cpu1.values()) - sum(cpu0.values())
    print(f"{n} messages echoed in {seconds:.2f} s ({n / seconds:.0f}/s); host CPU "
          f"{total / 1000 / n:.1f} us per message")
    for group in sorted(cpu1, key=lambda g: -(cpu1[g] - cpu0[g])):
        used, switched = cpu1[group] - cpu0[group], switches1[group] - switches0[group]
        if used > 0 or switched > 0:
            print(f"  {group:12} {used / 1000 / n:7.1f} us  {switched / n:5.2f} context switches")


if __name__ == "__main__":
    main()
