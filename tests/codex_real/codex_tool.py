"""The real Codex command-line tool for the roads: where it is, how it is run (a private HOME, the test CA,
every connection through a fence that lets only the fakes through), and what it said."""

import json
import os
import re
import subprocess
import threading
from pathlib import Path

from pysupport.events import EVENT_WAIT
from pysupport.proxy import TunnelProxy

HERE = Path(__file__).resolve().parent
# The npm package's platform folder, laid out as the release package; CODEX_PACKAGE_DIR runs another copy.
PACKAGE_DIR = Path(os.environ.get("CODEX_PACKAGE_DIR") or
                   HERE / "node_modules" / "@openai" / "codex-linux-x64" / "vendor" / "x86_64-unknown-linux-musl")
CODEX = PACKAGE_DIR / "bin" / "codex"
MISSING = (f"the real Codex command-line tool is not installed at {PACKAGE_DIR}: run scripts/setup.sh "
           "(or `npm ci` in tests/codex_real)")
# A road that runs where no network namespace could be made says so in its observations.
ISOLATED = os.environ.get("CODEX_ROAD_ISOLATED") == "1"


def package_version():
    return json.loads((PACKAGE_DIR / "codex-package.json").read_text())["version"]


class Fence(TunnelProxy):
    """The proxy through which Codex makes every connection: CONNECT to a routed host reaches its fake,
    anything else is refused and remembered."""

    @staticmethod
    def from_connect_to(connect_to):
        """Routes from the test build's connect-to setting: "host:port:address:port,…"."""
        routes = {}
        for entry in filter(None, connect_to.split(",")):
            host, port, address, target = entry.rsplit(":", 3)
            routes[f"{host}:{port}"] = (address, int(target))
        return Fence(routes)


def environment(home, fence, ca_file):
    """Codex's whole environment: nothing of the caller's leaks in (no keys, no proxies, no CODEX_HOME)."""
    proxy = fence.address
    return {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "SSL_CERT_FILE": ca_file,
        "HTTPS_PROXY": proxy, "https_proxy": proxy,
        "HTTP_PROXY": proxy, "http_proxy": proxy,
        "ALL_PROXY": proxy, "all_proxy": proxy,
        "NO_PROXY": "", "no_proxy": "",
    }


class Run:
    """One run of the tool: its exit status and output, with the lines that are warnings picked out."""

    WARNING = re.compile(r"^\s*(warning|warn|deprecated|notice)\b", re.I)

    def __init__(self, args, proc):
        self.args = args
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def warnings(self):
        return [line.strip() for line in (self.stdout + "\n" + self.stderr).splitlines()
                if self.WARNING.match(line)]

    def describe(self):
        return f"codex {' '.join(self.args)} exited {self.returncode}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"


def run_codex(args, env, cwd, codex=None):
    proc = subprocess.run([str(codex or CODEX), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=EVENT_WAIT)
    return Run(args, proc)


class Observations:
    """What a road saw of the tool, written for the compatibility script when CODEX_ROAD_REPORT_DIR names a
    folder: <folder>/<road>.json = {"version", "isolated", "steps": {name: {"passed", "detail"}},
    "warnings": [...], "features": [...], "refused": [...], "relay_requests": [...]}."""

    def __init__(self, road):
        folder = os.environ.get("CODEX_ROAD_REPORT_DIR")
        self.path = Path(folder) / f"{road}.json" if folder else None
        self.data = {"version": package_version() if CODEX.exists() else None, "isolated": ISOLATED,
                     "steps": {}, "warnings": [], "features": [], "refused": [], "relay_requests": []}
        self.lock = threading.Lock()  # roads may observe from several threads

    def step(self, name, passed, detail=""):
        with self.lock:
            self.data["steps"][name] = {"passed": bool(passed), "detail": detail}
            self.save()

    def add(self, key, items):
        with self.lock:
            for item in items:
                if item not in self.data[key]:
                    self.data[key].append(item)
            self.save()

    def save(self):
        if self.path:
            self.path.write_text(json.dumps(self.data, indent=2, ensure_ascii=False))
