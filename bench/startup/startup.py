#!/usr/bin/env python3
"""Time from exec to the start line, and resident memory after start, of device_monitoring_logic.

usage: bench/startup/startup.py BINARY [RUNS] [--tls]
Runs the binary RUNS times (default 30) with a minimal configuration on a free port, measures the
time from exec until the line "Started device_monitoring_logic on RSU ..." appears on stdout, reads
VmRSS from /proc once the line is there, and prints the medians.
With --tls every run is followed by one whose listener serves TLS (the test PKI's ECDSA P-256
certificate from scripts/make-test-pki.sh: the service reads and checks the certificate and key
and builds its TLS context before the start line), and the figures of both are printed against
their bounds: plain at most 10 ms and 6 MiB, TLS at most 15 ms and 8 MiB.
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOUNDS = {"plain": (10.0, 6.0), "TLS": (15.0, 8.0)}  # ms to the start line, MiB resident


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_once(binary, tmp, spool, tls_lines):
    """Starts the service once; returns (ms to the start line, VmRSS MiB after it)."""
    cfg = os.path.join(tmp, "config.yml")
    with open(cfg, "w") as f:
        f.write(
            "logging:\n  default_level: info\n  stdout_level: info\n"
            f"chain_monitoring:\n  spool_directory: {spool}\n"
            f"device_status_server:\n  port: {free_port()}\n  address: 127.0.0.1\n"
            + tls_lines
            + "cip_communicator_config:\n  cip_communicator_url: http://127.0.0.1:9/cip\n"
        )
    env = {"ZUMI_RSU_VRK_TYPE": "TAVO", "ZUMI_RSU_VRK_SUBTYPE": "TAVO_8", "ZUMI_RSU_NR": "1"}
    start = time.perf_counter()
    p = subprocess.Popen([binary, "-config", cfg], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    elapsed = None
    for line in p.stdout:
        if b"Started device_monitoring_logic" in line:
            elapsed = (time.perf_counter() - start) * 1000
            break
    if elapsed is None:
        p.wait()
        sys.exit(f"no start line (exit status {p.returncode}); configuration:\n{open(cfg).read()}")
    time.sleep(0.05)
    rss = None
    with open(f"/proc/{p.pid}/status") as f:
        for l in f:
            if l.startswith("VmRSS:"):
                rss = int(l.split()[1]) / 1024
    p.send_signal(signal.SIGTERM)
    p.wait()
    return elapsed, rss


def main():
    args = [a for a in sys.argv[1:] if a != "--tls"]
    tls = "--tls" in sys.argv[1:]
    binary = args[0]
    runs = int(args[1]) if len(args) > 1 else 30
    kinds = {"plain": ""}
    figures = {"plain": ([], [])}
    with tempfile.TemporaryDirectory() as tmp:
        spool = os.path.join(tmp, "spool")
        os.mkdir(spool)
        if tls:
            pki = os.path.join(tmp, "pki")
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "make-test-pki.sh"), pki],
                           check=True, stdout=subprocess.DEVNULL)
            kinds["TLS"] = (f"  tls:\n    certificate_file: {pki}/server.crt\n"
                            f"    key_file: {pki}/server.key\n")
            figures["TLS"] = ([], [])
        for _ in range(runs):
            for kind, tls_lines in kinds.items():
                elapsed, rss = run_once(binary, tmp, spool, tls_lines)
                figures[kind][0].append(elapsed)
                figures[kind][1].append(rss)
    if not tls:
        times, rss = figures["plain"]
        print(f"runs: {runs}")
        print(f"exec to start line: median {statistics.median(times):.2f} ms "
              f"(min {min(times):.2f}, max {max(times):.2f})")
        print(f"resident memory after start: median {statistics.median(rss):.2f} MiB "
              f"(min {min(rss):.2f}, max {max(rss):.2f})")
        return
    print(f"runs: {runs} each, plain and TLS taking turns")
    for kind, (times, rss) in figures.items():
        ms_bound, mib_bound = BOUNDS[kind]
        ok = statistics.median(times) <= ms_bound and statistics.median(rss) <= mib_bound
        print(f"{kind}: exec to start line median {statistics.median(times):.2f} ms "
              f"(min {min(times):.2f}, max {max(times):.2f}), resident memory after start median "
              f"{statistics.median(rss):.2f} MiB (min {min(rss):.2f}, max {max(rss):.2f}); "
              f"bounds {ms_bound:g} ms, {mib_bound:g} MiB: {'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    main()
