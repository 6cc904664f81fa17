"""The page in a real browser against the real service: the service starts on an ephemeral port
with a CIP communicator stand-in, the bundled sample messages are sent, and headless Chromium
loads GET / and dumps the DOM the page built from GET /status.

usage: browser_test.py BUILD_DIR SOURCE_DIR"""
import sys

from pagecheck import RING_24, Failure, Service, check, dump_dom, http, wait_for


def ring_open_between_the_right_switches(svc):
    code, headers, body = http("GET", svc.url + "/")
    check(code == 200, f"GET / answered {code}")
    check(headers.get("Content-Type", "").startswith("text/html"),
          f"GET / Content-Type {headers.get('Content-Type')}")
    check(b'<svg id="ring"' in body, "GET / is not the status page")

    # The sample reports RingStatus 1 at COCE_IGES2H2 and COCE_IGES3H2, neighbours in the ring.
    svc.send("01-ring-open.json")
    wait_for("/status to show the ring open", lambda: svc.status()["ring"]["state"] == "open")
    dom = dump_dom(svc.url + "/", svc.work)
    check(dom.ring_order() == RING_24, f"ring order drawn: {dom.ring_order()}")
    segs = dom.open_segments()
    check(len(segs) == 1, f"{len(segs)} open segments drawn")
    check({segs[0].attrs["data-from"], segs[0].attrs["data-to"]} == {"COCE_IGES2H2", "COCE_IGES3H2"},
          f"open segment drawn at {segs[0].attrs}")
    check(dom.by_id("ring-state").attrs["data-state"] == "open", "ring state not shown open")
    check(all(g.attrs["data-online"] == "true" for g in dom.switches().values()),
          "a switch shows offline while every switch reported itself available")
    check(dom.by_id("cpu-alarm").attrs["data-on"] == "true", "the sample's CPU load 150 is an alarm")
    check(dom.by_id("cpu-alarm").text() == "ALARM > 100", dom.by_id("cpu-alarm").text())


def unavailable_switch_shows_offline(svc):
    svc.send("02-ring-closed-cpu-fault.json")
    # COCE_ICES2 reports itself unavailable; the ring is closed again.
    svc.send("03-switch-offline.json")

    def settled():
        st = svc.status()
        sw = {s["name"]: s for s in st["switches"]}
        return (st["ring"]["state"] == "closed" and "COCE_ICES2" in sw
                and not sw["COCE_ICES2"]["online"] and st["cpu"] and st["cpu"]["load"] == 40)
    wait_for("/status to show COCE_ICES2 offline and the ring closed", settled)
    dom = dump_dom(svc.url + "/", svc.work)
    sw = dom.switches()
    check("COCE_ICES2" in sw, "COCE_ICES2 is not drawn")
    check(sw["COCE_ICES2"].attrs["data-online"] == "false", "COCE_ICES2 does not show offline")
    offline = [n for n, g in sw.items() if g.attrs["data-online"] != "true"]
    check(offline == ["COCE_ICES2"], f"switches shown offline: {offline}")
    check(dom.by_id("ring-state").attrs["data-state"] == "closed", "ring state not shown closed")
    check(not dom.open_segments(), "an open segment is drawn on a closed ring")
    kinds = [li.attrs.get("data-kind") for li in dom.all("li") if li.parent.attrs.get("id") == "history"]
    check("ring" in kinds and "device" in kinds, f"history drawn with kinds {kinds}")
    check(dom.by_id("conn").attrs["data-state"] == "live", "the page does not show itself live")


def main():
    build, src = sys.argv[1], sys.argv[2]
    try:
        with Service(build, src) as svc:
            for case in (ring_open_between_the_right_switches, unavailable_switch_shows_offline):
                try:
                    case(svc)
                except Failure as e:
                    raise Failure(f"{case.__name__}: {e}\n--- service output:\n{svc.output()}")
                print(f"ok   {case.__name__}")
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
