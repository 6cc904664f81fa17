"""Helpers of the page tests: headless Chromium, a small DOM of what it dumped, and the real
service with a CIP communicator stand-in on 127.0.0.1."""
import html.parser
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

RING_24 = ["COCE_IGES2M3", "COCE_IGES3M3", "COCE_IGES3M5", "COCE_IGES2M5", "COCE_IGES1M5",
           "COCE_IGES1H2", "COCE_IGES2H2", "COCE_IGES3H2", "COCE_IGES1M6", "COCE_IGES2M6",
           "COCE_IGES3M6", "COCE_IGES1M4", "COCE_IGES2M4", "COCE_IGES3M4", "COCE_IGES3M2",
           "COCE_IGES2M2", "COCE_IGES1M2", "COCE_IGES1H1", "COCE_IGES2H1", "COCE_IGES3H1",
           "COCE_IGES1M1", "COCE_IGES2M1", "COCE_IGES3M1", "COCE_IGES1M3"]
RING_15 = ["COCE_IGES2M3", "COCE_IGES1M3", "COCE_IGES3H2", "COCE_IGES2H2", "COCE_IGES1H2",
           "COCE_IGES3M2", "COCE_IGES2M2", "COCE_IGES1M2", "COCE_IGES1H1", "COCE_IGES2H1",
           "COCE_IGES3H1", "COCE_IGES1M1", "COCE_IGES2M1", "COCE_IGES3M1", "COCE_IGES3M3"]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise Failure("chromium is not installed (scripts/install-deps.sh installs it)")


def _run_chromium(args, work):
    # A profile of its own per run, so that runs side by side do not share one.
    profile = tempfile.mkdtemp(dir=work)
    cmd = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-dev-shm-usage", "--disable-extensions", "--hide-scrollbars",
           f"--user-data-dir={profile}"] + args
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=90, cwd=work)
    except subprocess.TimeoutExpired:
        raise Failure(f"chromium did not finish within 90 s: {' '.join(cmd)}")


def dump_dom(url, work, budget_ms=5000):
    """The DOM the page built after budget_ms of virtual time (the 2 s refresh runs meanwhile)."""
    out = _run_chromium([f"--virtual-time-budget={budget_ms}", "--dump-dom", url], work)
    if out.returncode != 0 or "<html" not in out.stdout:
        raise Failure(f"chromium --dump-dom failed ({out.returncode}): {out.stderr[-2000:]}")
    return Dom(out.stdout)


def screenshot(url, path, work, budget_ms=5000):
    path = os.path.abspath(path)
    out = _run_chromium([f"--virtual-time-budget={budget_ms}", f"--screenshot={path}",
                         "--window-size=1280,900", url], work)
    if out.returncode != 0 or not os.path.exists(path):
        raise Failure(f"chromium --screenshot failed ({out.returncode}): {out.stderr[-2000:]}")


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, attrs, parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def classes(self):
        return self.attrs.get("class", "").split()

    def walk(self):
        for c in self.children:
            if isinstance(c, Node):
                yield c
                yield from c.walk()


class Dom(html.parser.HTMLParser):
    VOID = {"meta", "link", "br", "img", "input", "hr", "source", "area", "base", "col", "wbr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.source = text
        self.root = Node("#root", {}, None)
        self.cur = self.root
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, {k: (v or "") for k, v in attrs}, self.cur)
        self.cur.children.append(node)
        if tag not in self.VOID:
            self.cur = node

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Node(tag, {k: (v or "") for k, v in attrs}, self.cur))

    def handle_endtag(self, tag):
        node = self.cur
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.cur = node.parent

    def handle_data(self, data):
        self.cur.children.append(data)

    def all(self, tag=None, cls=None, **attrs):
        out = []
        for n in self.root.walk():
            if tag and n.tag != tag:
                continue
            if cls and cls not in n.classes():
                continue
            if any(n.attrs.get(k.replace("_", "-")) != v for k, v in attrs.items()):
                continue
            out.append(n)
        return out

    def by_id(self, ident):
        found = [n for n in self.root.walk() if n.attrs.get("id") == ident]
        check(len(found) == 1, f"expected one element with id {ident}, found {len(found)}")
        return found[0]

    def switches(self):
        return {n.attrs["data-name"]: n for n in self.all("g", cls="switch")}

    def ring_order(self):
        return [n.attrs["data-name"] for n in self.all("g", cls="switch", data_ring="true")]

    def open_segments(self):
        return [n for n in self.all("path") if "data-open-between" in n.attrs]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=5):
    """(status, headers, body bytes); a refused connection gives status 0."""
    req = urllib.request.Request(url, data=body, method=method)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, res.headers, res.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
    except (urllib.error.URLError, ConnectionError, socket.timeout):
        return 0, {}, b""


def wait_for(what, probe, deadline_s=20, step_s=0.05):
    """Polls probe() until it returns something true, within a bounded deadline."""
    end = time.monotonic() + deadline_s
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure(f"gave up after {deadline_s} s waiting for {what}")
        time.sleep(step_s)


class Service:
    """The real binary on an ephemeral port with config/example.yml, its spool and log in a
    temporary directory and its deliveries going to tools' cip_standin."""

    def __init__(self, build_dir, src_dir, subtype="TAVO_8"):
        self.build_dir, self.src_dir = os.path.abspath(build_dir), os.path.abspath(src_dir)
        self.subtype = subtype
        self.procs = []

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="dml-page-")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        standin = os.path.join(self.build_dir, "tools/cip_standin/cip_standin")
        binary = os.path.join(self.build_dir, "device_monitoring_logic")
        for path in (standin, binary):
            check(os.access(path, os.X_OK), f"{path} is not built")
        cip = subprocess.Popen([standin, "--port", "0", "--quiet"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        self.procs.append(cip)
        ready, _, _ = select.select([cip.stdout], [], [], 10)
        line = cip.stdout.readline() if ready else ""
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        check(m, f"cip_standin did not say where it listens: {line!r}")
        cip_port = int(m.group(1))

        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        with open(os.path.join(self.src_dir, "config/example.yml")) as f:
            yml = f.read()
        for pattern, repl in [(r"filename: .*", f"filename: {self.work}/log/dml.log"),
                              (r"spool_directory: .*", f"spool_directory: {self.work}/spool"),
                              (r"port: 5015", f"port: {self.port}"),
                              (r"cip_communicator_url: .*",
                               f"cip_communicator_url: http://127.0.0.1:{cip_port}/cip/assemblies")]:
            yml = re.sub(pattern, repl, yml)
        os.makedirs(f"{self.work}/spool")
        config = os.path.join(self.work, "dml.yml")
        with open(config, "w") as f:
            f.write(yml)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC",
               "ZUMI_RSU_VRK_TYPE": "TAVO", "ZUMI_RSU_VRK_SUBTYPE": self.subtype,
               "ZUMI_RSU_NR": "2801"}
        self.log = open(os.path.join(self.work, "service.out"), "w")
        service = subprocess.Popen([binary, "-config", config], env=env, cwd=self.work,
                                   stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(service)

        def ready():
            if service.poll() is not None:
                raise Failure(f"the service ended with status {service.returncode}: "
                              + self.output())
            return http("GET", self.url + "/readyz", timeout=1)[0] == 200
        wait_for("/readyz to answer 200", ready)

    def output(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()[-3000:]

    def send(self, sample):
        with open(os.path.join(self.src_dir, "config/samples", sample), "rb") as f:
            status = http("PUT", self.url + "/devicestatus", f.read())[0]
        check(status == 200, f"PUT /devicestatus with {sample} answered {status}")

    def status(self):
        code, _, body = http("GET", self.url + "/status")
        check(code == 200, f"GET /status answered {code}")
        return json.loads(body)

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)
        return False
