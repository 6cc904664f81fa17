"""The page against a fixture /status: headless Chromium loads status_page.html from a small
server on 127.0.0.1 and the drawn DOM is checked for a 24- and a 15-switch ring, an open ring (also
open across the ring's first and last switch), an undetermined ring with nothing known, hostile
texts, certificates near their end and a refused reload, and a service that stops answering.

usage: fixture_test.py SOURCE_DIR"""
import http.server
import json
import os
import re
import sys
import tempfile
import threading

from pagecheck import RING_15, RING_24, Failure, check, dump_dom

HOSTILE = '<img src=x onerror="document.title=1"></script><b>'


def status(ring, state="closed", open_between=(), offline=(), others=(), stale=(), cpu=None,
           threshold=30, history=(), last_error=None, known=True, tls=None):
    switches = []
    if known:
        for i, name in enumerate(list(ring) + list(others)):
            switches.append({"name": name, "online": name not in offline,
                             "lastUpdate": "2026-12-15T08:29:58Z", "ageSeconds": 2.0,
                             "portDrops": 12 if i == 0 else i % 3, "crcErrors": 3 if i == 0 else 0,
                             "stale": name in stale})
    return {
        "generatedAt": "2026-12-15T08:30:00.123Z",
        "train": {"type": "TAVO", "subtype": "TAVO_8" if len(ring) == 24 else "TAVO_5",
                  "number": "2801", "ringSwitches": len(ring)},
        "ring": {"state": state, "openBetween": list(open_between),
                 "switches": [{"name": n, "ringStatus": ("1" if n in open_between else "2")
                               if known else None, "online": known and n not in offline}
                              for n in ring]},
        "switches": switches,
        "cpu": cpu,
        "stale": {"thresholdSeconds": threshold, "devices": list(stale)},
        "chain": {"received": 10, "decoded": 9,
                  "refused": {"badRequest": 1, "tooLarge": 0, "busy": 0}, "cycles": 9,
                  "deliveries": {"succeeded": 8, "failed": 1 if last_error else 0,
                                 "lastError": last_error,
                                 "lastErrorAt": "2026-12-15T08:29:00Z" if last_error else None},
                  "waiting": 0},
        "history": list(history),
        **({"tls": tls} if tls is not None else {}),
    }


class Fixture(http.server.BaseHTTPRequestHandler):
    page = b""
    answers = []  # (code, object) for each GET /status in turn; the last one repeats
    served = 0

    def do_GET(self):
        if self.path == "/":
            self.reply(200, "text/html; charset=utf-8", Fixture.page)
        elif self.path == "/status":
            code, obj = Fixture.answers[min(Fixture.served, len(Fixture.answers) - 1)]
            Fixture.served += 1
            self.reply(code, "application/json", json.dumps(obj).encode())
        else:
            self.reply(404, "text/plain", b"404 page not found\n")

    def reply(self, code, ctype, body):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def load(url, work, *answers):
    Fixture.answers, Fixture.served = list(answers), 0
    return dump_dom(url, work)


def open_24(url, work):
    history = [
        {"at": "2026-12-15T08:29:00Z", "kind": "delivery", "text": "deliveries failing: " + HOSTILE},
        {"at": "2026-12-15T08:29:30Z", "kind": "cpu", "text": "CPU load alarm on"},
        {"at": "2026-12-15T08:29:58Z", "kind": "ring",
         "text": "ring opened between COCE_IGES2H2 and COCE_IGES3H2"},
    ]
    others = ["COCE_ICES1", "COCE_ICES2", "COCE_ICES3", "COCE_ICES" + HOSTILE]
    dom = load(url, work, (200, status(
        RING_24, "open", ("COCE_IGES2H2", "COCE_IGES3H2"), offline={"COCE_IGES1M4", "COCE_ICES2"},
        others=others, stale=["COCE_ICES3"], cpu={"load": 150.0, "alarm": True, "fault": False,
                                                    "alarmAbove": 120, "faultFrom": 350},
        history=history, last_error=HOSTILE)))
    check(dom.ring_order() == RING_24, f"ring order drawn: {dom.ring_order()}")
    segs = dom.open_segments()
    check(len(segs) == 1, f"{len(segs)} open segments drawn")
    check(segs[0].attrs["data-open-between"] == "COCE_IGES2H2 COCE_IGES3H2",
          f"open segment: {segs[0].attrs}")
    check((segs[0].attrs["data-from"], segs[0].attrs["data-to"]) == ("COCE_IGES2H2", "COCE_IGES3H2"),
          f"open segment ends: {segs[0].attrs}")
    check(len(dom.all("path", cls="seg")) == 24, "a closed loop of 24 segments")
    state = dom.by_id("ring-state")
    check(state.attrs.get("data-state") == "open" and state.text() == "OPEN", f"ring state {state.text()}")
    check("IGES2H2 and IGES3H2" in dom.by_id("ring-open").text(), dom.by_id("ring-open").text())
    sw = dom.switches()
    check(len(sw) == 28, f"{len(sw)} switches drawn")
    online = {n: g.attrs["data-online"] for n, g in sw.items()}
    offline = sorted(n for n, v in online.items() if v == "false")
    check(offline == ["COCE_ICES2", "COCE_IGES1M4"], f"switches drawn offline: {offline}")
    check(sw["COCE_ICES3"].attrs["data-stale"] == "true", "a stale switch is marked")
    check(sw["COCE_ICES1"].attrs["data-ring"] == "false", "switches outside the ring are told apart")
    text = sw["COCE_IGES2M3"].text()
    check("drops 12" in text and "CRC 3" in text, f"counters beside COCE_IGES2M3: {text!r}")
    check(dom.by_id("cpu-alarm").attrs["data-on"] == "true", "CPU alarm shown")
    check(dom.by_id("cpu-fault").attrs["data-on"] == "false", "no CPU fault shown")
    check(dom.by_id("cpu-load").text() == "150 %", dom.by_id("cpu-load").text())
    # The thresholds come from /status, not from the page.
    check(dom.by_id("cpu-alarm").text() == "ALARM > 120", dom.by_id("cpu-alarm").text())
    check(dom.by_id("cpu-fault").text() == "FAULT ≥ 350", dom.by_id("cpu-fault").text())
    check("COCE_ICES3" in dom.by_id("stale").text(), dom.by_id("stale").text())
    items = dom.by_id("history").children
    items = [n for n in items if not isinstance(n, str)]
    check([n.attrs["data-kind"] for n in items] == ["ring", "cpu", "delivery"],
          "history newest first with its kinds")
    # Texts from outside stay texts: no element is made from them.
    check(not dom.all("img") and not dom.all("b"), "a hostile text became markup")
    check(HOSTILE in items[2].text(), "the hostile history text is shown as text")
    check(HOSTILE in dom.by_id("chain").text(), "the last delivery error is shown as text")
    check(("COCE_ICES" + HOSTILE) in sw, "a hostile switch name is kept as its name")
    check(dom.by_id("conn").attrs["data-state"] == "live", "connection shown live")


def open_15_across_the_ends(url, work):
    dom = load(url, work, (200, status(RING_15, "open", (RING_15[14], RING_15[0]))))
    check(dom.ring_order() == RING_15, f"ring order drawn: {dom.ring_order()}")
    segs = dom.open_segments()
    check(len(segs) == 1 and (segs[0].attrs["data-from"], segs[0].attrs["data-to"]) ==
          (RING_15[14], RING_15[0]), f"open segments: {[s.attrs for s in segs]}")
    check(segs[0].attrs["data-open-between"] == f"{RING_15[14]} {RING_15[0]}", str(segs[0].attrs))
    check(len(dom.all("path", cls="seg")) == 15, "a closed loop of 15 segments")
    check("15-switch ring" in dom.by_id("train").text(), dom.by_id("train").text())


def undetermined_nothing_known(url, work):
    dom = load(url, work, (200, status(RING_24, "undetermined", known=False, threshold=None)))
    check(dom.by_id("ring-state").attrs["data-state"] == "undetermined", "undetermined state")
    check(not dom.open_segments(), "no open segment when undetermined")
    sw = dom.switches()
    check(len(sw) == 24 and all(g.attrs["data-online"] == "false" for g in sw.values()),
          "switches without data are drawn offline")
    check("drops —" in sw["COCE_IGES2M3"].text(), "unknown counters shown as —")
    check(dom.by_id("cpu-load").text() == "—", "unknown CPU load shown as —")
    check("not checked" in dom.by_id("stale").text(), dom.by_id("stale").text())
    check("no transitions" in dom.by_id("history").text(), dom.by_id("history").text())
    check("no certificates loaded" in dom.by_id("certs").text(), dom.by_id("certs").text())


def certificates_by_days_left(url, work):
    def cert(use, subject, days, state):
        return {"use": use, "subject": subject, "file": f"/etc/zumi/tls/{use}.crt",
                "notAfter": "2027-01-04T08:00:00Z", "daysLeft": days, "state": state}
    # Thresholds other than the service's own: the page takes them from /status.
    tls = {"warnDays": 45, "critDays": 9,
           "certificates": [cert("server", "CN=localhost", 20, "warn"),
                            cert("client_ca", "CN=dml test CA", 400, "ok"),
                            cert("views", "CN=views.unit.local", 5, "crit"),
                            cert("cip_client", "CN=" + HOSTILE, -3, "expired")],
           "reloads": {"taken": 2, "refused": 1,
                       "last": {"at": "2026-12-15T08:20:00Z", "ok": False, "files": 0,
                                "error": HOSTILE},
                       "lastFailed": {"at": "2026-12-15T08:20:00Z", "error": HOSTILE}}}
    dom = load(url, work, (200, status(RING_24, tls=tls)))
    rows = {n.attrs["data-use"]: n for n in dom.by_id("certs").walk() if n.tag == "tr"}
    check(list(rows) == ["server", "client_ca", "views", "cip_client"], f"rows: {list(rows)}")
    states = {use: row.attrs["data-state"] for use, row in rows.items()}
    check(states == {"server": "warn", "client_ca": "ok", "views": "crit", "cip_client": "expired"},
          f"row states: {states}")
    server = [td.text() for td in rows["server"].walk() if td.tag == "td"]
    check(server == ["CN=localhost", "server", "2027-01-04", "20 days"], f"server row: {server}")
    check("expired" in rows["cip_client"].text(), rows["cip_client"].text())
    # A row in the warn state is amber, in crit or expired red: the page's own two colours.
    rules = re.findall(r"([^{}]+)\{([^}]*)\}", dom.all("style")[0].text())
    for state, colour in (("warn", "--warn"), ("crit", "--bad"), ("expired", "--bad")):
        selector = f"#certs tr[data-state={state}] td.left"
        bodies = [body for selectors, body in rules
                  if selector in (s.strip() for s in selectors.split(","))]
        check(any(f"color:var({colour})" in body for body in bodies),
              f"a {state} row's days are not in var({colour}): {bodies}")
    key = dom.by_id("cert-key").text()
    check("45 days" in key and "9 or fewer" in key, f"thresholds shown: {key}")
    reloads = dom.by_id("reloads").text()
    check("taken 2 · refused 1" in reloads and HOSTILE in reloads, reloads)
    check(not dom.all("img") and not dom.all("b"), "a hostile text became markup")


def service_stops_answering(url, work):
    dom = load(url, work, (200, status(RING_24)), (503, {}))
    check(dom.by_id("conn").attrs["data-state"] == "down", "unreachable service not shown")
    check("unreachable" in dom.by_id("conn").text(), dom.by_id("conn").text())
    check(len(dom.switches()) == 24, "the last picture is kept")
    check(dom.by_id("ring-state").attrs["data-state"] == "closed", "the last ring state is kept")
    check(Fixture.served >= 2, f"the page asked {Fixture.served} times: it does not refresh")


def main():
    src = sys.argv[1]
    with open(os.path.join(src, "src/app/status_page.html"), "rb") as f:
        Fixture.page = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fixture)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    failed = 0
    with tempfile.TemporaryDirectory(prefix="dml-page-") as work:
        for case in (open_24, open_15_across_the_ends, undetermined_nothing_known,
                     certificates_by_days_left, service_stops_answering):
            try:
                case(url, work)
                print(f"ok   {case.__name__}")
            except Failure as e:
                failed += 1
                print(f"FAIL {case.__name__}: {e}")
    server.shutdown()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
