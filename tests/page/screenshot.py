"""Takes the README's picture of the page: the real service after the bundled sample messages.

usage: screenshot.py BUILD_DIR SOURCE_DIR OUTPUT.png"""
import os
import sys

from pagecheck import Failure, Service, screenshot, wait_for


def main():
    build, src, out = sys.argv[1:4]
    try:
        with Service(build, src) as svc:
            samples = sorted(os.listdir(os.path.join(src, "config/samples")))
            for sample in samples:
                svc.send(sample)
            # The last sample's CPU load shows once its cycle has run.
            wait_for("the last sample to be calculated",
                     lambda: (svc.status().get("cpu") or {}).get("load") == 40)
            screenshot(svc.url + "/", out, svc.work)
    except Failure as e:
        print(f"FAIL {e}")
        return 1
    print(f"{out}: {os.path.getsize(out)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
