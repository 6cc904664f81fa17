#!/usr/bin/env python3
"""Client side of bench/tls/hanging_handshakes.sh, against a running device_monitoring_logic that
serves TLS on 127.0.0.1:PORT and delivers to a CIP stand-in that logs one "PUT ..." line a request.

  hanging_handshakes.py --port PORT --pid PID --ca CA_FILE --cip-log FILE [--hanging 500]
                        [--probes 2000] [--puts 50]

1. Without hanging connections: --probes GETs of /livez over one kept TLS connection (latency of
   each, from sending the request to the end of the answer) and --puts PUTs of a small message
   over another, each answer's status and the deliveries the CIP stand-in logged for them.
2. The service's VmRSS, then --hanging TCP connections that never finish the handshake: half of
   them send nothing, the other half the first half of a TLS ClientHello; VmRSS after each half.
3. The probes and PUTs again, with the connections hanging; then how many of them the service
   still holds open.
Prints one line a figure; exits 1 when a probe or PUT was not answered 200, a delivery is
missing or the service closed a hanging connection (the measurement then holds fewer).
"""
import argparse
import http.client
import math
import socket
import ssl
import statistics
import sys
import time

MESSAGE = (
    b'{"VRK-Header":{"rollingStockNumber":"2801","timeOfGeneration":"2026-12-15T08:30:00+01:00"},'
    b'"Device":[{"deviceIdentification":"COCE_IVG","deviceIsAvailable":true,"DeviceProperty":'
    b'[{"propertyName":"CPUPercentAverage5Min","propertyValue":"150","propertyIsAvailable":true,'
    b'"timeOfMeasurement":"2026-12-15T08:29:58Z"}]}]}'
)
HOST = "127.0.0.1"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(q / 100 * len(ordered)) - 1))]


def deliveries(path):
    with open(path, "rb") as f:
        return sum(1 for line in f if line.startswith(b"PUT "))


def client_hello():
    """The bytes of a TLS ClientHello as Python's default client sends it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def probes(port, ctx, count):
    """Latencies in ms of COUNT GETs of /livez on one kept connection; raises on an answer other
    than 200."""
    conn = http.client.HTTPSConnection(HOST, port, context=ctx, timeout=5)
    conn.connect()
    latencies = []
    for _ in range(count):
        start = time.perf_counter()
        conn.request("GET", "/livez")
        answer = conn.getresponse()
        answer.read()
        latencies.append((time.perf_counter() - start) * 1000)
        if answer.status != 200:
            raise RuntimeError(f"/livez answered {answer.status}")
    conn.close()
    return latencies


def puts(port, ctx, count, cip_log):
    """PUTs COUNT small messages on one kept connection; returns (answered 200, delivered), the
    deliveries counted once the CIP stand-in has logged them all (or after 5 s)."""
    before = deliveries(cip_log)
    conn = http.client.HTTPSConnection(HOST, port, context=ctx, timeout=5)
    ok = 0
    for _ in range(count):
        conn.request("PUT", "/devicestatus", body=MESSAGE,
                     headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        ok += answer.status == 200
    conn.close()
    deadline = time.monotonic() + 5
    while deliveries(cip_log) - before < ok and time.monotonic() < deadline:
        time.sleep(0.05)
    return ok, deliveries(cip_log) - before


def still_open(sockets):
    """How many of the sockets the server has neither closed nor written to."""
    held = 0
    for s in sockets:
        try:
            s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except BlockingIOError:
            held += 1
        except OSError:
            pass
    return held


def phase(name, port, ctx, args):
    latencies = probes(port, ctx, args.probes)
    answered, delivered = puts(port, ctx, args.puts, args.cip_log)
    print(f"{name}: /livez p50 {statistics.median(latencies):.3f} ms, "
          f"p99 {percentile(latencies, 99):.3f} ms, max {max(latencies):.3f} ms "
          f"({len(latencies)} probes on one kept connection); "
          f"PUT small message: {answered}/{args.puts} answered 200, {delivered} delivered")
    return answered == args.puts and delivered == args.puts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--cip-log", required=True)
    parser.add_argument("--hanging", type=int, default=500)
    parser.add_argument("--probes", type=int, default=2000)
    parser.add_argument("--puts", type=int, default=50)
    args = parser.parse_args()
    ctx = ssl.create_default_context(cafile=args.ca)

    ok = phase("no hanging connections", args.port, ctx, args)
    time.sleep(0.5)
    before = rss_kib(args.pid)

    half = client_hello()
    half = half[: len(half) // 2]
    silent_count = args.hanging // 2
    hanging = []
    opened = time.monotonic()
    for i in range(args.hanging):
        if i == silent_count:
            time.sleep(1)
            middle = rss_kib(args.pid)
        s = socket.create_connection((HOST, args.port))
        if i >= silent_count:
            s.sendall(half)
        hanging.append(s)
    time.sleep(2)
    after = rss_kib(args.pid)
    half_count = args.hanging - silent_count
    print(f"service VmRSS: {before / 1024:.2f} MiB before, {middle / 1024:.2f} MiB with "
          f"{silent_count} silent connections, {after / 1024:.2f} MiB with {half_count} more that "
          f"sent half a ClientHello ({len(half)} bytes)")
    print(f"memory per connection in the handshake: {(after - before) / args.hanging:.1f} KiB "
          f"((after - before) / {args.hanging}); silent {(middle - before) / silent_count:.1f} KiB, "
          f"half a ClientHello {(after - middle) / half_count:.1f} KiB")

    ok = phase(f"{args.hanging} hanging connections", args.port, ctx, args) and ok
    held = still_open(hanging)
    print(f"hanging connections still open after {time.monotonic() - opened:.1f} s: "
          f"{held}/{args.hanging}; service VmRSS now {rss_kib(args.pid) / 1024:.2f} MiB")
    for s in hanging:
        s.close()
    time.sleep(1)
    print(f"service VmRSS 1 s after they closed: {rss_kib(args.pid) / 1024:.2f} MiB")
    return 0 if ok and held == args.hanging else 1


if __name__ == "__main__":
    sys.exit(main())
