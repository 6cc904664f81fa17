#!/usr/bin/env python3
"""Time from exec to the start line, and resident memory after start, of device_monitoring_logic.

usage: bench/startup/startup.py BINARY [RUNS]
Runs the binary RUNS times (default 30) with a minimal configuration on a free port, measures the
time from exec until the line "Started device_monitoring_logic on RSU ..." appears on stdout, reads
VmRSS from /proc once the line is there, and prints the medians.
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    times, rss = [], []
    with tempfile.TemporaryDirectory() as tmp:
        spool = os.path.join(tmp, "spool")
        os.mkdir(spool)
        for _ in range(runs):
            cfg = os.path.join(tmp, "config.yml")
            with open(cfg, "w") as f:
                f.write(
                    "logging:\n  default_level: info\n  stdout_level: info\n"
                    f"chain_monitoring:\n  spool_directory: {spool}\n"
                    f"device_status_server:\n  port: {free_port()}\n  address: 127.0.0.1\n"
                    "cip_communicator_config:\n  cip_communicator_url: http://127.0.0.1:9/cip\n"
                )
            env = {"ZUMI_RSU_VRK_TYPE": "TAVO", "ZUMI_RSU_VRK_SUBTYPE": "TAVO_8", "ZUMI_RSU_NR": "1"}
            start = time.perf_counter()
            p = subprocess.Popen([binary, "-config", cfg], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            for line in p.stdout:
                if b"Started device_monitoring_logic" in line:
                    times.append((time.perf_counter() - start) * 1000)
                    break
            time.sleep(0.05)
            with open(f"/proc/{p.pid}/status") as f:
                for l in f:
                    if l.startswith("VmRSS:"):
                        rss.append(int(l.split()[1]) / 1024)
            p.send_signal(signal.SIGTERM)
            p.wait()
    print(f"runs: {runs}")
    print(f"exec to start line: median {statistics.median(times):.2f} ms "
          f"(min {min(times):.2f}, max {max(times):.2f})")
    print(f"resident memory after start: median {statistics.median(rss):.2f} MiB "
          f"(min {min(rss):.2f}, max {max(rss):.2f})")


if __name__ == "__main__":
    main()
