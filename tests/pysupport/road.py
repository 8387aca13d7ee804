"""The script-driven roads: bridge-driver run over a whole input or called one command at a time, the fakes as
processes, private D-Bus daemons and Debian packages made on the spot."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from pysupport.events import EVENT_WAIT

DRIVER = os.environ.get("BRIDGE_DRIVER", "")
FAKE_RELAY = os.environ.get("FAKE_RELAY", "")
FAKE_PEERS = os.environ.get("FAKE_PEERS", "")
MAIN_URL = "pathwell://localhost/index.html"


def call_line(command, args_json, window="main", url=MAIN_URL):
    """One input line; args_json is raw JSON text so that number forms survive unchanged."""
    head = {"window": window, "url": url, "command": command}
    text = json.dumps(head, ensure_ascii=False)
    if args_json is None:
        return text
    return text[:-1] + ', "args": ' + args_json + "}"


def run_driver(lines, env=None):
    proc = subprocess.run([DRIVER], input="\n".join(lines) + "\n", capture_output=True, text=True,
                          env=env, timeout=EVENT_WAIT)
    if proc.returncode != 0:
        raise AssertionError(f"bridge-driver exited {proc.returncode}: {proc.stderr}")
    answers = [json.loads(l) for l in proc.stdout.splitlines() if l.strip()]
    by_seq = {a["seq"]: a for a in answers}
    if len(by_seq) != len(answers):
        raise AssertionError("a call was answered twice: " + proc.stdout)
    return by_seq


def isolated_env(root):
    """Environment with its own HOME and XDG folders, so no desktop settings of the machine apply."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    root = Path(root)
    for name in ("home", "data", "config", "cache", "empty"):
        (root / name).mkdir(parents=True, exist_ok=True)
    env.update(HOME=str(root / "home"), XDG_DATA_HOME=str(root / "data"),
               XDG_CONFIG_HOME=str(root / "config"), XDG_CACHE_HOME=str(root / "cache"),
               XDG_DATA_DIRS=str(root / "empty"), XDG_CONFIG_DIRS=str(root / "empty"),
               GIO_USE_VFS="local")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


class PrivateBus:
    """A private dbus-daemon standing in for the system or the session bus; `activatable` names services it
    offers to start on demand (only listed: starting one fails)."""

    def __init__(self, activatable=()):
        self.dir = tempfile.TemporaryDirectory()
        root = Path(self.dir.name)
        (root / "services").mkdir()
        for name in activatable:
            (root / "services" / f"{name}.service").write_text(
                f"[D-BUS Service]\nName={name}\nExec=/bin/false\n")
        (root / "bus.conf").write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={root}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{root / "services"}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={root / 'bus.conf'}", "--nofork",
                                      "--nopidfile", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon gave no address")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=EVENT_WAIT)
        self.proc.stdout.close()
        self.dir.cleanup()


def packagekit_bus(test):
    """A system bus on which PackageKit can be started, for the installation's check, ended with the test."""
    bus = PrivateBus(activatable=("org.freedesktop.PackageKit",))
    test.addCleanup(bus.stop)
    return bus


def debian_package(path, version, payload=b""):
    """A Debian package "pathwell" of `version` (dpkg-deb, gzip as CPack writes it) with `payload` in it."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "root"
        (root / "DEBIAN").mkdir(parents=True)
        (root / "usr/share/pathwell").mkdir(parents=True)
        (root / "DEBIAN/control").write_text(
            f"Package: pathwell\nVersion: {version}\nArchitecture: amd64\n"
            "Maintainer: kovo <support@kovo.example>\nDescription: test package\n a package made by the tests\n")
        (root / "usr/share/pathwell/payload").write_bytes(payload)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", str(root), str(path)],
                       check=True, capture_output=True)


def release_signature(package, version, secret_key, legacy=False):
    """The signature file of `package` as scripts/release.sh signs the release `version`."""
    signature = Path(str(package) + ".minisig")
    subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", secret_key, "-m", str(package),
                    "-x", str(signature), "-t", f"pathwell {version}"],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return signature.read_bytes()


class FakeRelay:
    """The fake relay process; `models` are offered for every key it creates."""

    def __init__(self, models=()):
        self.proc = subprocess.Popen([FAKE_RELAY, *models], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.settings = json.loads(self.proc.stdout.readline())

    def command(self, name, value=True):
        """Carries out one command of the fake's (`expire_second_factor_sessions`, `set_user_status`);
        returns what it saw so far."""
        self.proc.stdin.write(json.dumps({name: value}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def finish(self):
        """Stops the fake and returns what it saw."""
        out, _ = self.proc.communicate(timeout=EVENT_WAIT)
        return json.loads(out.strip().splitlines()[-1])


class FakePeers:
    """The fake-peers process: the relay, the shop and the maker's site, scripted one command at a time."""

    def __init__(self):
        self.proc = subprocess.Popen([FAKE_PEERS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.settings = json.loads(self.proc.stdout.readline())

    def command(self, name, value=True):
        self.proc.stdin.write(json.dumps({name: value}, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise AssertionError(f"fake-peers refused {name}: {answer['error']}")
        return answer

    def route(self, site, path, method="GET", **reply):
        self.command("route", {"site": site, "method": method, "path": path, "reply": reply})

    def wait(self, gate):
        if not self.command("wait", gate)["ok"]:
            raise AssertionError(f"nothing came to wait behind {gate}")

    def requests(self, site):
        return self.command("requests", site)["requests"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=EVENT_WAIT)
        self.proc.stdout.close()


class Program:
    """One run of bridge-driver, called one command at a time (or several at once with send and answer);
    keeps everything it printed."""

    def __init__(self, env, argv=None):
        self.proc = subprocess.Popen(argv or [DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.seq = 0
        self.output = ""
        self.early = {}  # answers that came before the one waited for, by seq

    def send(self, command, args=None):
        """Sends a call without waiting for its answer; returns its seq."""
        line = {"window": "main", "url": MAIN_URL, "command": command, "args": args or {}}
        self.proc.stdin.write(json.dumps(line, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        self.seq += 1
        return self.seq - 1

    def answer(self, seq):
        """The answer to call `seq`, reading (and keeping) the answers that come before it."""
        while seq not in self.early:
            text = self.proc.stdout.readline()
            if not text:
                raise AssertionError(f"bridge-driver ended before answering call {seq}")
            self.output += text
            answer = json.loads(text)
            self.early[answer["seq"]] = answer
        return self.early.pop(seq)

    def call(self, command, args=None):
        seq = self.send(command, args)
        if self.early:
            raise AssertionError(f"calls still unanswered: {sorted(self.early)}")
        text = self.proc.stdout.readline()
        self.output += text
        answer = json.loads(text)
        if answer.get("seq") != seq:
            raise AssertionError(f"answer out of order: {answer}")
        return answer

    def value(self, command, args=None):
        answer = self.call(command, args)
        if not answer["ok"]:
            raise AssertionError(f"{command} failed: {answer}")
        return answer["value"]

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        self.output += rest
        self.proc.stdout.close()
        if rest.strip():
            raise AssertionError(f"unexpected answers: {rest}")
        if self.proc.wait(timeout=EVENT_WAIT) != 0:
            raise AssertionError(f"bridge-driver exited {self.proc.returncode}")


@unittest.skipUnless(DRIVER and FAKE_RELAY, "BRIDGE_DRIVER or FAKE_RELAY is not set")
class RoadCase(unittest.TestCase):
    """A temporary home and a fresh fake relay per test, with the test-build settings that reach it."""

    relay_models = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.relay = FakeRelay(self.relay_models)
        self.home = Path(self.tmp.name) / "home"
        self.home.mkdir()
        self.env = dict(os.environ, HOME=str(self.home),
                        PATHWELL_TEST_CONNECT_TO=self.relay.settings["connect_to"],
                        PATHWELL_TEST_CA_FILE=self.relay.settings["ca_file"])

    def tearDown(self):
        if self.relay.proc.poll() is None:
            self.relay.finish()
        self.tmp.cleanup()
