"""Shared pieces of the script-driven roads: the fake relay as a process and one run of bridge-driver."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

DRIVER = os.environ.get("BRIDGE_DRIVER", "")
FAKE_RELAY = os.environ.get("FAKE_RELAY", "")
MAIN_URL = "pathwell://localhost/index.html"


class FakeRelay:
    """The fake relay process; `models` are offered for every key it creates."""

    def __init__(self, models=()):
        self.proc = subprocess.Popen([FAKE_RELAY, *models], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.settings = json.loads(self.proc.stdout.readline())

    def finish(self):
        """Stops the fake and returns what it saw."""
        out, _ = self.proc.communicate(timeout=30)
        return json.loads(out.strip().splitlines()[-1])


class Program:
    """One run of bridge-driver, called one command at a time; keeps everything it printed."""

    def __init__(self, env):
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.seq = 0
        self.output = ""

    def call(self, command, args=None):
        line = {"window": "main", "url": MAIN_URL, "command": command, "args": args or {}}
        self.proc.stdin.write(json.dumps(line, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        text = self.proc.stdout.readline()
        self.output += text
        answer = json.loads(text)
        if answer.get("seq") != self.seq:
            raise AssertionError(f"answer out of order: {answer}")
        self.seq += 1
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
        if self.proc.wait(timeout=30) != 0:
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
