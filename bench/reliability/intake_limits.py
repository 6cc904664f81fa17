#!/usr/bin/env python3
"""Client side of bench/reliability/intake_limits.sh: runs one scenario against a running
device_monitoring_logic on 127.0.0.1 and prints one line of figures ending in "met" or "NOT met".

  intake_limits.py chunked|hostile|half-sent|oversized --port PORT --pid PID
  intake_limits.py probe --port PORT --workers N --period-ms MS   (used by the scenarios)

Exit status: 0 when the scenario's target is met, 1 when it is not.
The probe mode GETs /livez on a fresh connection per probe (each of N workers once per period)
until SIGTERM or the end of its standard input, then prints on stdout
  {"answered": [[start, ms], ...], "failed": [start, ...]}
(start on the CLOCK_MONOTONIC that all processes share). It runs in a process of its own so that
the crowd of client sockets does not slow the probes down.
"""
import argparse
import asyncio
import collections
import json
import math
import os
import resource
import signal
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
MESSAGE = (
    b'{"VRK-Header":{"rollingStockNumber":"2801","timeOfGeneration":"2026-12-15T08:30:00+01:00"},'
    b'"Device":[{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,"DeviceProperty":'
    b'[{"propertyName":"CPUPercentAverage5Min","propertyValue":"150","propertyIsAvailable":true,'
    b'"timeOfMeasurement":"2026-12-15T08:29:58Z"}]}]}'
)
PROBE = b"GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
HALF_HEADER = b"PUT /devicestatus HTTP/1.1\r\nHost: x\r\nContent-Type: app"
PROBE_TIMEOUT_S = 1.0  # a probe not answered 200 within this counts as failed

MIB = 1024 * 1024


def proc_status_kib(pid, key):
    """VmRSS / VmHWM etc. of the process in KiB, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def put_head(extra):
    return (
        "PUT /devicestatus HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        + extra + "\r\n\r\n"
    ).encode()


def percentile(values, q):
    """Nearest-rank percentile; math.inf stands for a failed probe."""
    if not values:
        return math.nan
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(q / 100 * len(ordered)) - 1))]


def verdict(ok):
    return "met" if ok else "NOT met"


async def exchange(port, head, body, timeout):
    """Sends head and body as fast as the socket takes them while reading the answer
    concurrently (a failed send does not end the reading: an answer already on its way still
    counts); returns the status code (int) or "reset", "closed", "timeout" or "error: ..." when no
    status line arrived."""
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sender = None
    try:
        async with asyncio.timeout(timeout):
            await loop.sock_connect(sock, (HOST, port))
            sender = asyncio.create_task(loop.sock_sendall(sock, head + body))
            answer = b""
            while b"\r\n" not in answer:
                data = await loop.sock_recv(sock, 4096)
                if not data:
                    return "error: " + answer[:40].decode(errors="replace") if answer else "closed"
                answer += data
            parts = answer.split(b"\r\n", 1)[0].split()
            if len(parts) >= 2 and parts[1].isdigit():
                return int(parts[1])
            return "error: " + answer[:40].decode(errors="replace").strip()
    except TimeoutError:
        return "timeout"
    except ConnectionResetError:
        return "reset"
    except OSError as e:
        return f"error: {e.strerror or e}"
    finally:
        if sender is not None:
            sender.cancel()
            try:
                await sender
            except BaseException:  # the server closing while the body streams is expected here
                pass
        sock.close()


# ---------------------------------------------------------------- probe process


async def probe_once(port):
    start = time.perf_counter()
    writer = None
    try:
        async with asyncio.timeout(PROBE_TIMEOUT_S):
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(PROBE)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            if not head.startswith(b"HTTP/1.1 200"):
                return None
            return (time.perf_counter() - start) * 1000
    except (OSError, TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
            ValueError):
        return None
    finally:
        if writer is not None:
            writer.close()


async def probe_main(args):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def parent_gone():  # stdin is a pipe from the scenario: its end means the scenario has ended
        while os.read(0, 4096):
            pass
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=parent_gone, daemon=True).start()
    latencies, failed = [], []  # (start, ms) of answered probes; start of failed ones
    period = args.period_ms / 1000

    async def worker(offset):
        due = time.monotonic() + offset
        while not stop.is_set():
            delay = due - time.monotonic()
            if delay > 0:
                try:
                    await asyncio.wait_for(stop.wait(), delay)
                    break
                except TimeoutError:
                    pass
            at = time.monotonic()
            result = await probe_once(args.port)
            if result is None:
                failed.append(at)
            else:
                latencies.append((at, result))
            due += period
            now = time.monotonic()
            if due < now:  # a slow probe: no burst to catch up, keep the rate from here on
                due = now

    await asyncio.gather(*(worker(i * period / args.workers) for i in range(args.workers)))
    print(json.dumps({"answered": latencies, "failed": failed}))
    return 0


class Prober:
    """The probe process: started by a scenario, stopped by it, summed up by stop()."""

    def __init__(self, port, workers, period_ms):
        self.args = [sys.executable, os.path.abspath(__file__), "probe", "--port", str(port),
                     "--workers", str(workers), "--period-ms", str(period_ms)]

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(*self.args, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
        return self

    async def stop(self):
        """Ends the probing; returns the probe process's summary (empty if it failed)."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = await asyncio.wait_for(self.proc.communicate(), PROBE_TIMEOUT_S * 3 + 5)
            return json.loads(out)
        except (TimeoutError, ValueError):
            self.proc.kill()
            await self.proc.wait()
            return {"answered": [], "failed": []}


def ms(value):
    return f">{PROBE_TIMEOUT_S * 1000:.0f}ms" if value == math.inf else f"{value:.2f}ms"


class Probes:
    """The probes of a summary started at or after `since` (time.monotonic()); a failed probe
    counts as an infinite latency."""

    def __init__(self, summary, since=0.0):
        self.failed = sum(1 for at in summary["failed"] if at >= since)
        answered = [latency for at, latency in summary["answered"] if at >= since]
        self.values = answered + [math.inf] * self.failed
        self.p50, self.p99 = percentile(self.values, 50), percentile(self.values, 99)

    def __str__(self):
        return (f"probes={len(self.values)} failed={self.failed} "
                f"p50={ms(self.p50)} p99={ms(self.p99)}")


# ---------------------------------------------------------------- scenarios


async def chunked(args):
    """40 small messages with Transfer-Encoding: chunked, all at once."""
    clients, deadline = 40, 120
    body = f"{len(MESSAGE):x}\r\n".encode() + MESSAGE + b"\r\n0\r\n\r\n"
    head = put_head("Transfer-Encoding: chunked")
    start = time.monotonic()
    results = await asyncio.gather(
        *(exchange(args.port, head, body, deadline) for _ in range(clients)))
    elapsed = time.monotonic() - start
    counts = collections.Counter(results)
    answered, refused = counts.pop(200, 0), counts.pop(503, 0)
    other = sum(counts.values())
    detail = f" ({', '.join(f'{k}: {v}' for k, v in counts.items())})" if counts else ""
    ok = answered == clients
    print(f"chunked: answered_200={answered} refused={refused} other={other}{detail} "
          f"in {elapsed:.1f} s; target {clients}/{clients} answered 200, none refused: "
          f"{verdict(ok)}")
    return ok


def hostile_body():
    """{"Device":[{... "DeviceProperty":[{},{},...,{}]}]} just under 8 MiB."""
    prefix = (b'{"Device":[{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,'
              b'"DeviceProperty":[')
    suffix = b"{}]}]}"
    count = (8 * MIB - 16 - len(prefix) - len(suffix)) // 3
    return prefix + b"{}," * count + suffix


async def hostile(args):
    """20 bodies of empty properties just under 8 MiB at once, /livez probed every 10 ms."""
    clients, deadline = 20, 90
    cap_kib = int(os.environ.get("RSS_CAP_MIB", "8192")) * 1024
    body = hostile_body()
    head = put_head(f"Content-Length: {len(body)}")
    prober = await Prober(args.port, 1, 10).start()
    capped = False
    seen_peak = 0

    async def watch():  # keeps the machine safe: stop the service once it is resident above the cap
        nonlocal capped, seen_peak
        while True:
            rss = proc_status_kib(args.pid, "VmRSS")
            if rss is None:
                return
            seen_peak = max(seen_peak, rss)
            if rss > cap_kib:
                capped = True
                os.kill(args.pid, signal.SIGKILL)
                return
            await asyncio.sleep(0.05)

    watcher = asyncio.create_task(watch())
    start = time.monotonic()
    results = await asyncio.gather(
        *(exchange(args.port, head, body, deadline) for _ in range(clients)))
    elapsed = time.monotonic() - start
    peak = proc_status_kib(args.pid, "VmHWM")
    watcher.cancel()
    probes = Probes(await prober.stop())
    alive = peak is not None
    peak_mib = (peak if alive else seen_peak) / 1024
    counts = collections.Counter(map(str, results))
    statuses = " ".join(f"{status}x{n}" for status, n in sorted(counts.items()))
    note = ""
    if capped:
        note = f" (service stopped above RSS_CAP_MIB={cap_kib // 1024})"
    elif not alive:
        note = " (the service ended)"
    ok = alive and peak_mib < 1024 and bool(probes.values) and probes.failed == 0
    print(f"hostile: statuses {statuses} in {elapsed:.1f} s; peak_rss={peak_mib:.0f}MiB{note}; "
          f"{probes}; target peak < 1024 MiB (aim 400), every probe answered: "
          f"{verdict(ok)}")
    return ok


async def half_sent(args):
    """8,000 connections that send half a request header and hold."""
    connections, settle, probe_after = 8000, 2.0, 5.0
    loop = asyncio.get_running_loop()
    await asyncio.sleep(0.5)
    before = proc_status_kib(args.pid, "VmRSS")
    prober = await Prober(args.port, 4, 20).start()  # 4 workers, each every 20 ms: ~200/s
    gate = asyncio.Semaphore(200)
    socks, failures = [], collections.Counter()

    async def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            async with gate, asyncio.timeout(10):
                await loop.sock_connect(s, (HOST, args.port))
                await loop.sock_sendall(s, HALF_HEADER)
            socks.append(s)
        except (OSError, TimeoutError) as e:
            failures[type(e).__name__] += 1
            s.close()

    start = time.monotonic()
    await asyncio.gather(*(open_one() for _ in range(connections)))
    opened_in = time.monotonic() - start
    await asyncio.sleep(settle)
    after = proc_status_kib(args.pid, "VmRSS")
    await asyncio.sleep(probe_after - settle)
    summary = await prober.stop()
    probes, probes_after = Probes(summary), Probes(summary, since=start + opened_in)

    held = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                continue  # an answer: the service gave up on it
        except BlockingIOError:
            held += 1
        except OSError:
            pass
    for s in socks:
        s.close()

    if before is None or after is None:
        print(f"half-sent: the service ended; {probes}: NOT met")
        return False
    per_conn = (after - before) / max(held, 1)
    failed = f" failed_to_open={dict(failures)}" if failures else ""
    ok = held == connections and per_conn <= 5 and probes.p99 < 5
    print(f"half-sent: held={held}/{connections}{failed} (opened in {opened_in:.1f} s) "
          f"rss {before}->{after} KiB = {per_conn:.2f} KiB/connection; {probes} "
          f"(once all open: p99={ms(probes_after.p99)}); "
          f"target <= 5 KiB/connection, p99 < 5 ms: {verdict(ok)}")
    return ok


async def oversized(args):
    """20 times Content-Length 9 MiB, the body streamed at full speed while the answer is read."""
    attempts, size = 20, 9 * MIB
    body = b" " * size
    head = put_head(f"Content-Length: {size}")
    results = [await exchange(args.port, head, body, 15) for _ in range(attempts)]
    counts = collections.Counter(map(str, results))
    read_413 = counts.pop("413", 0)
    resets = counts.pop("reset", 0)
    detail = f" ({', '.join(f'{k}: {v}' for k, v in counts.items())})" if counts else ""
    ok = read_413 == attempts
    print(f"oversized: read_413={read_413}/{attempts} reset={resets} other={sum(counts.values())}"
          f"{detail}; target {attempts}/{attempts} read 413: {verdict(ok)}")
    return ok


SCENARIOS = {"chunked": chunked, "hostile": hostile, "half-sent": half_sent, "oversized": oversized}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=[*SCENARIOS, "probe"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--period-ms", type=float, default=10)
    args = parser.parse_args()
    if args.scenario == "probe":
        return asyncio.run(probe_main(args))
    if args.pid is None:
        parser.error("--pid is needed for a scenario")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8000 + 1000
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            print(f"{args.scenario}: needs {want} file descriptors, the hard limit is {hard}: "
                  "NOT met")
            return 1
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return 0 if asyncio.run(SCENARIOS[args.scenario](args)) else 1


if __name__ == "__main__":
    sys.exit(main())
