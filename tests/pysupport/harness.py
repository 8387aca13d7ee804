"""Helpers for the window tests: a private home, the real program, X queries and a small WebDriver client.

The tests run inside `xvfb-run -a dbus-run-session`; every process a test starts is ended by its id when
the test ends."""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

from pysupport.events import EVENT_WAIT, wait_until

PATHWELL = os.environ.get("PATHWELL_BINARY", "")
TITLE = "青禾云栈助手"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivateHome:
    """A temporary HOME with its own XDG folders, so the program touches nothing of the machine's."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="pathwell-shell-")
        self.root = Path(self._tmp.name)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        paths = {}
        for name in ("home", "data", "config", "cache", "state", "run"):
            p = self.root / name
            p.mkdir(mode=0o700)
            paths[name] = str(p)
        self.env.update(HOME=paths["home"], XDG_DATA_HOME=paths["data"], XDG_CONFIG_HOME=paths["config"],
                        XDG_CACHE_HOME=paths["cache"], XDG_STATE_HOME=paths["state"],
                        XDG_RUNTIME_DIR=paths["run"], NO_AT_BRIDGE="1", GTK_A11Y="none")

    def install_recording_browser(self):
        """Makes a script that records its address the default handler of http and https addresses;
        returns the file it writes to."""
        record = self.root / "opened.txt"
        recorder = self.root / "record-browser.sh"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        recorder.chmod(0o755)
        apps = Path(self.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(exist_ok=True)
        (apps / "recording-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recording browser\n"
            f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        (Path(self.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n"
            "x-scheme-handler/http=recording-browser.desktop\n")
        return record

    def cleanup(self):
        self._tmp.cleanup()


class Process:
    """A program started in a session of its own; stop() ends exactly that group."""

    def __init__(self, argv, env, capture=True, log=None):
        """`capture`: standard output and error are kept for wait(); `log`: both go to that file instead."""
        out = log if log is not None else subprocess.PIPE if capture else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, env=env, start_new_session=True, stdout=out, stderr=out, text=True)

    @property
    def pid(self):
        return self.proc.pid

    def wait(self):
        """Exit status, standard output and error once the program has ended."""
        out, err = self.proc.communicate(timeout=EVENT_WAIT)
        return self.proc.returncode, out or "", err or ""

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.communicate(timeout=EVENT_WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.communicate()
        else:
            # The program has ended; its helpers may linger a moment.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass


class WindowManager(Process):
    """openbox on the test's display. The X server lets go of a window manager that has ended only when it
    gets to the closed connection, which on a loaded machine can be after the next test has started: the
    next one is therefore asked to take over (--replace) instead of giving up, and stop() returns only once
    the server has destroyed the ended one's check window. It counts as ready once it has taken the root
    window: it names its process in _OPENBOX_PID then (and erases it as it ends). Its check window alone
    does not tell: _NET_SUPPORTING_WM_CHECK stays behind an ended window manager, and the next one, given
    the same client slot, creates its check window with the same id before it has taken the root."""

    def __init__(self, env):
        self.log = tempfile.TemporaryFile(mode="w+")
        # openbox says why it gave up on its standard output (GLib's messages), not its error.
        super().__init__(["openbox", "--sm-disable", "--replace"], env, log=self.log)
        self.check_window = None

    def ready(self):
        # In this order: openbox sets _OPENBOX_PID before _NET_SUPPORTING_WM_CHECK.
        if _root_window_property("_OPENBOX_PID") == str(self.pid):
            window = _root_window_property("_NET_SUPPORTING_WM_CHECK")
            if window is not None and _window_exists(window):
                self.check_window = window
                return True
        if not self.running():
            self.log.seek(0)
            raise AssertionError(f"the window manager ended with {self.proc.returncode} before it was ready: "
                                 f"{self.log.read()[-2000:]}")
        return False

    def stop(self):
        super().stop()
        self.log.close()
        if self.check_window is not None:
            wait_until(lambda: not _window_exists(self.check_window), what="the window manager's end")


def _root_window_property(name):
    """A window (as 0x...) or a number the root window's property holds, or None."""
    m = re.search(r"(?:window id # |= )(0x[0-9a-f]+|\d+)$", run(["xprop", "-root", name]).strip())
    return m.group(1) if m else None


def _window_exists(window):
    return subprocess.run(["xwininfo", "-id", window], capture_output=True).returncode == 0


def start_window_manager(env):
    wm = WindowManager(env)
    wait_until(wm.ready, what="the window manager")
    return wm


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout


def visible_windows(title=TITLE):
    out = run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"])
    return [int(w) for w in out.split()]


def main_window():
    return wait_until(lambda: (visible_windows() or [None])[0], what="the main window")


def geometry(window):
    """Position and size of the window's own area (without the window manager's frame)."""
    info = run(["xwininfo", "-id", str(window)])
    get = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def screen_size():
    info = run(["xwininfo", "-root"])
    return int(re.search(r"Width:\s+(\d+)", info).group(1)), int(re.search(r"Height:\s+(\d+)", info).group(1))


def active_window():
    window = _root_window_property("_NET_ACTIVE_WINDOW")
    return int(window, 16) if window else 0


def window_state(window):
    return run(["xprop", "-id", str(window), "_NET_WM_STATE"])


class Keyring:
    """gnome-keyring's Secret Service in the test's D-Bus session, its login collection unlocked."""

    def __init__(self, env):
        # An empty line on standard input creates and unlocks the "login" collection with an empty password.
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.proc.stdin.write(b"\n")
        self.proc.stdin.close()

    def wait_ready(self):
        wait_until(lambda: "true" in run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]), what="the keyring")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=EVENT_WAIT)


class WebDriverError(Exception):
    pass


class WebDriver:
    """Just enough of the W3C WebDriver protocol, spoken to WebKitWebDriver, to drive the main window."""

    def __init__(self, env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.server = Process(["WebKitWebDriver", f"--port={self.port}"], env, capture=False)
        self.session = None
        wait_until(self._ready, what="WebKitWebDriver")

    def _ready(self):
        try:
            return self._request("GET", "/status").get("ready")
        except (OSError, WebDriverError):
            return False

    def _request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=EVENT_WAIT) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(f"{payload.get('error')}: {payload.get('message')}") from None

    def start(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "pathwell",
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]},
        }}}
        self.session = self._request("POST", "/session", caps)["sessionId"]
        # A script that waits for an event in the page gets the one bound too (WebDriver's own is 30 s).
        self._request("POST", self._s("/timeouts"), {"script": int(EVENT_WAIT * 1000)})

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self._request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._request("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def navigate(self, url, page_load_ms=int(EVENT_WAIT * 1000)):
        """Loads `url`, waiting for the load up to EVENT_WAIT; a navigation that must never load (one the
        window refuses) passes the short time after which the driver may report that it did not."""
        self._request("POST", self._s("/timeouts"), {"pageLoad": page_load_ms})
        return self._request("POST", self._s("/url"), {"url": url})

    def url(self):
        return self._request("GET", self._s("/url"))

    def element(self, css):
        found = self._request("POST", self._s("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        """A real click on the first element the selector finds, scrolled into view first."""
        self._request("POST", self._s(f"/element/{self.element(css)}/click"), {})

    def type(self, css, text):
        """Keystrokes into the first element the selector finds."""
        self._request("POST", self._s(f"/element/{self.element(css)}/value"), {"text": text})

    def screenshot(self):
        """The page as the window shows it, as PNG bytes."""
        return base64.b64decode(self._request("GET", self._s("/screenshot")))

    def alert_text(self):
        return self._request("GET", self._s("/alert/text"))

    def accept_alert(self):
        self._request("POST", self._s("/alert/accept"), {})

    def end_session(self):
        """Ends the session, and with it the program the session started; the driver stays for the next."""
        if self.session:
            try:
                self._request("DELETE", self._s(""))
            except (OSError, WebDriverError):
                pass
            self.session = None

    def stop(self):
        self.end_session()
        self.server.stop()
