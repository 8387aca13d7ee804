"""The web window of the real program under Xvfb, against the fake sites over real TLS.

The web view resolves the built-in hosts itself, through its own network process, which no seam of ours
steers. So the suite runs in a private mount namespace of its own: a hosts file that names the built-in hosts
on a loopback address of this run, and the system CA bundle with the test CA appended, are bind-mounted over
the system's, and the fake sites listen on port 443 of that address. The program's own HTTP client reaches
them the same way. Needs root (the test machines run as root); skipped otherwise."""

import ctypes
import json
import os
import random
import secrets
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from pathlib import Path

from pysupport import harness
from pysupport.events import EVENT_WAIT, wait_until
from pysupport.harness import PATHWELL
from pysupport.proxy import TunnelProxy

FAKE_SITES = os.environ.get("FAKE_SITES", "")
SITE_TITLE = "青禾云栈 · 商城、社区与教学"
RELAY, SHOP, FORUM, LEARN, HOME = ("api.kovo.example", "shop.kovo.example", "forum.kovo.example",
                                   "learn.kovo.example", "kovo.example")
# Hosts the window must never reach; the hosts file sends them to the fakes too, so a request shows.
FOREIGN = ("evil.example", "sub.shop.kovo.example")
# A third party whose frames the sites embed (captcha, payment, video): frames of it load.
THIRD_PARTY = "widgets.example"
# What the fake sites answer as an attachment; no file may hold it unless the user saved it.
DOWNLOAD_BODY = b"pathwell-download-body-7d1f0c"
SAVE_DIALOG_TITLE = "保存文件"
# Set to a folder to keep pictures of the window at the points a reviewer wants to see.
PICTURES = os.environ.get("WEB_WINDOW_PICTURES", "")
EMAIL, PASSWORD = "alice@example.com", "correct horse"

INVOKE = """
const [command, args, done] = arguments;
window.__PATHWELL__.invoke(command, args).then(
  (value) => done({resolved: true, value}),
  (e) => done({resolved: false, text: e instanceof Error ? e.message : e}));
"""

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE, MS_BIND = 0x4000, 0x40000, 0x1000


def private_mounts():
    """Moves this process into a mount namespace of its own; false when that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    return libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) == 0


def bind(source, target):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(str(source).encode(), str(target).encode(), None, MS_BIND, None) != 0:
        raise OSError(ctypes.get_errno(), f"bind {source} over {target}")


class Sites:
    """The fake-sites program on port 443 of `address`; its events as they come."""

    def __init__(self, address):
        self.proc = subprocess.Popen([FAKE_SITES, "--listen", f"{address}:443"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.ready = json.loads(self.proc.stdout.readline())
        self.events = []
        self.requests = None
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.lock:
                if "event" in message:
                    self.events.append(message["event"])
                if "requests" in message:
                    self.requests = message["requests"]
                self.lock.notify_all()

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def queue(self, host, navigate, how="assign", body=None):
        """One action for the next page of `host` that loads: queue it before that page is asked for. The
        fake has taken it when this returns (it reads its commands in order, and answers the list of
        requests after it): a page it serves from then on takes it, one served before does not."""
        action = {"navigate": navigate, "how": how}
        if body is not None:
            action["body"] = body
        self.send({"queue": {"host": host, "action": action}})
        self.requests_so_far()

    def clear_actions(self):
        self.send({"clear_actions": True})

    def mark(self):
        with self.lock:
            return len(self.events)

    def wait_event(self, match, since, what="an event"):
        """The first event from `since` (a mark) on that `match` accepts, waiting for it."""
        deadline = time.monotonic() + EVENT_WAIT
        with self.lock:
            while True:
                for event in self.events[since:]:
                    if match(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; events: {self.events[since:]}")
                self.lock.wait(left)

    def events_since(self, since):
        with self.lock:
            return list(self.events[since:])

    def requests_so_far(self):
        """Every request the fake has answered, as [host, method, target]."""
        with self.lock:
            self.requests = None
        self.send({"requests": True})
        with self.lock:
            if not self.lock.wait_for(lambda: self.requests is not None, timeout=EVENT_WAIT):
                raise AssertionError("the fake listed no requests")
            return list(self.requests)

    def stop(self):
        """Ends the fake; answers every request it saw as [host, method, target]."""
        if self.proc.poll() is None:
            with self.lock:
                self.requests = None
            self.proc.stdin.close()
            with self.lock:
                self.lock.wait_for(lambda: self.requests is not None, timeout=EVENT_WAIT)
            try:
                self.proc.wait(timeout=EVENT_WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.requests or []


def page_load(host, path=None, **fields):
    """Matches a page's load report of `host` (and of `path`, when given) with the given fields."""
    def match(event):
        if event.get("host") != host or event.get("kind") != "load" or not event.get("top"):
            return False
        if path is not None and not event.get("href", "").split("?")[0].endswith(host + path):
            return False
        return all(event.get(k) == v for k, v in fields.items())
    return match


def kind(name, **fields):
    """Matches an event of that kind with the given fields."""
    return lambda event: event.get("kind") == name and all(event.get(k) == v for k, v in fields.items())


def picture(window, name):
    """Keeps a picture of the window (and what is over it) when WEB_WINDOW_PICTURES names a folder."""
    if PICTURES:
        Path(PICTURES).mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % tuple(harness.geometry(window)[2:] +
                        harness.geometry(window)[:2]), str(Path(PICTURES) / f"{name}.png")], check=True)


def files_holding(root, needle):
    """Every file below `root` whose bytes hold `needle`."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            try:
                if path.is_file() and not path.is_symlink() and needle in path.read_bytes():
                    found.append(str(path))
            except OSError:
                pass
    return found


def shop_transaction_state(ca_file):
    """A transaction the shop opens for some other browser, as the shop's start answers it."""
    request = urllib.request.Request(f"https://{SHOP}/api/v1/auth/tessera/start", method="POST",
                                     data=json.dumps({"code_challenge": "c" * 43}).encode(),
                                     headers={"Origin": f"https://{SHOP}", "Content-Type": "application/json"})
    context = ssl.create_default_context(cafile=ca_file)
    with urllib.request.urlopen(request, timeout=EVENT_WAIT, context=context) as answer:
        return json.loads(answer.read())["data"]["state"]


@unittest.skipUnless(PATHWELL and FAKE_SITES, "PATHWELL_BINARY or FAKE_SITES is not set")
class WebWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not private_mounts():
            raise unittest.SkipTest("no private mount namespace (needs root)")
        cls.address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
        cls.sites = Sites(cls.address)
        cls.etc = tempfile.TemporaryDirectory(prefix="pathwell-site-net-")
        hosts = Path(cls.etc.name) / "hosts"
        hosts.write_text("127.0.0.1 localhost\n" + f"{cls.address} " + " ".join(
            [RELAY, SHOP, FORUM, LEARN, HOME, THIRD_PARTY, *FOREIGN]) + "\n")
        bundle = Path(cls.etc.name) / "ca-certificates.crt"
        bundle.write_bytes(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes() +
                           Path(cls.sites.ready["ca_file"]).read_bytes())
        bind(hosts, "/etc/hosts")
        bind(bundle, "/etc/ssl/certs/ca-certificates.crt")

    @classmethod
    def tearDownClass(cls):
        requests = cls.sites.stop()
        foreign = [r for r in requests if r[0].split(":")[0] in FOREIGN]
        cls.etc.cleanup()
        assert not foreign, f"the window reached a foreign host: {foreign}"

    def setUp(self):
        # Every test steers the window with actions of its own, and looks only at events from here on.
        self.sites.clear_actions()
        self.start = self.sites.mark()
        self.home = harness.PrivateHome()
        home = Path(self.home.env["HOME"])
        # What a web window of an earlier run left behind; the program removes it when it starts.
        stale = home / ".kovo-assistant" / "web-sessions" / "7c9e6679-7425-40de-944b-e07fc1f90ae7"
        for folder in (stale.parent.parent, stale.parent, stale, stale / "data"):
            folder.mkdir(mode=0o700)
        (stale / "data" / "cookies.sqlite").write_bytes(b"shop_session=left-behind")
        # The user's Downloads folder, as the desktop names it.
        self.downloads = home / "Downloads"
        self.downloads.mkdir()
        (Path(self.home.env["XDG_CONFIG_HOME"]) / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.wm = harness.start_window_manager(self.home.env)
        self.driver = harness.WebDriver(self.home.env)
        try:
            self.driver.start(PATHWELL)
            wait_until(lambda: self.driver.execute("return document.readyState") == "complete", what="the page")
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        self.driver.stop()
        self.wm.stop()
        self.home.cleanup()

    # ---- helpers ----

    def invoke(self, command, args):
        return self.driver.execute_async(INVOKE, command, args)

    def sign_in(self):
        answer = self.invoke("tessera_login", {"email": EMAIL, "password": PASSWORD, "proxy": "",
                                               "remember": False})
        self.assertTrue(answer["resolved"], answer)

    def open_site(self, kind, proxy=""):
        answer = self.invoke("tessera_commerce", {"kind": kind, "proxy": proxy})
        self.assertEqual(answer, {"resolved": True, "value": None})

    def assert_sign_on_page_refuses(self, state):
        """Sends the window from the learning site to the relay's sign-on page with transaction `state`,
        and waits for the page to show the invalid-transaction failure as plain text in place of its
        content."""
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{RELAY}/commerce-sso/?state={state}")
        self.open_site("learn")
        body = self.sites.wait_event(kind("relay-body", text="网页登录事务无效"), mark,
                                     what="the failure in the relay's page")
        self.assertEqual(body["children"], 0)

    def sessions(self):
        folder = Path(self.home.env["HOME"]) / ".kovo-assistant" / "web-sessions"
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []

    def wait_sessions_gone(self, what):
        try:
            wait_until(lambda: self.sessions() == [], what=what)
        except AssertionError:
            folder = Path(self.home.env["HOME"]) / ".kovo-assistant" / "web-sessions"
            raise AssertionError(f"{what}: still there: {sorted(str(p) for p in folder.rglob('*'))}") from None

    def web_windows(self):
        return harness.visible_windows(SITE_TITLE)

    def authorisations(self):
        return [r for r in self.sites.requests_so_far() if r[0].split(":")[0] == RELAY and r[1] == "POST"
                and r[2] == "/commerce-sso/authorize"]

    def save_dialog(self):
        return (harness.visible_windows(SAVE_DIALOG_TITLE) or [None])[0]

    def requests_to(self, host, method, path):
        return [r for r in self.sites.requests_so_far() if r[0].split(":")[0] == host and r[1] == method
                and r[2].split("?")[0] == path]

    def learn_again(self):
        """The learning site once more, through the web-window command: what the window did before has been decided."""
        mark = self.sites.mark()
        self.open_site("learn")
        self.sites.wait_event(page_load(LEARN, "/"), mark, what="the learning site again")

    def click_through(self, address, how):
        """The learning page lays a link to `address` over itself; the user clicks it."""
        mark = self.sites.mark()
        self.sites.queue(LEARN, address, how)
        self.open_site("learn")
        self.user_clicks(LEARN, mark)
        return mark

    def user_clicks(self, host, mark):
        """Once a page of `host` has laid its link or button over the window, the user clicks in the middle."""
        self.sites.wait_event(kind("armed", host=host), mark, what="the link laid")
        x, y, width, height = harness.geometry(self.web_windows()[0])
        harness.run(["xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click", "1"])
        self.sites.wait_event(kind("clicked", host=host, trusted=True), mark, what="the user's click")

    def authorised_forum_states(self):
        return len(self.requests_to(RELAY, "POST", "/forum-sso/authorize"))

    def no_dialog_after_the_next_page(self, what):
        """Once the window has served another page, a download asked for before has been decided: no save
        dialog may be open."""
        self.learn_again()
        self.assertIsNone(self.save_dialog(), what)

    def framed_on_the_shop(self, address, how):
        """A shop page whose third-party frame takes one action; waits until the frame has taken it."""
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{SHOP}/")
        self.sites.queue(SHOP, f"https://{THIRD_PARTY}/widget", "frame")
        self.sites.queue(THIRD_PARTY, address, how)
        self.open_site("learn")
        self.sites.wait_event(kind("acted", host=THIRD_PARTY, how=how), mark, what=f"the frame's {how}")
        return mark

    # ---- tests ----

    def test_each_entry_opens_its_page_in_one_window_with_its_own_folder(self):
        self.sign_in()
        mark = self.sites.mark()
        self.open_site("home")
        self.sites.wait_event(page_load(HOME, "/"), mark, what="the home page")
        window = wait_until(lambda: (self.web_windows() or [None])[0], what="the web window")
        wait_until(lambda: harness.geometry(window)[2:] == (1120, 780), what="the web window's size")
        self.assertIn("minimum size: 800 by 600", harness.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"]))

        [uuid] = self.sessions()  # the earlier run's folder is gone
        folder = Path(self.home.env["HOME"]) / ".kovo-assistant" / "web-sessions" / uuid
        self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(folder.parent.stat().st_mode), 0o700)

        for kind_, host, path in [("learn", LEARN, "/"), ("orders", SHOP, "/me/orders"), ("account", SHOP, "/me"),
                                  ("shop", SHOP, "/")]:
            with self.subTest(kind=kind_):
                mark = self.sites.mark()
                self.open_site(kind_)
                # The shop page ends on the asked page once the shop's own sign-in has set its token.
                self.sites.wait_event(lambda e: page_load(host, path)(e) and (
                    host != SHOP or e["local"].get("user_token")), mark, what=f"the {kind_} page signed in")
                if host == SHOP:
                    callback = self.sites.wait_event(kind("callback"), mark)
                    self.assertIn('"flow":"login"', callback["intent"])
                    self.assertEqual(callback["session"].get("kovo_client_destination"), f"https://{SHOP}{path}")
        self.assertEqual(len(self.web_windows()), 1)
        self.assertEqual(self.sessions(), [uuid])

    def test_forum_opens_signed_in(self):
        self.sign_in()
        mark = self.sites.mark()
        self.open_site("forum")
        done = self.sites.wait_event(kind("authenticationComplete"), mark, what="the forum's authenticationComplete")
        self.assertEqual(done["payload"], {"loggedIn": True})
        self.sites.wait_event(kind("forum-page", signed_in=True), mark, what="the forum signed in")

    def test_a_forum_sign_on_completes_past_a_cookie_that_breaks_its_prefix(self):
        self.sign_in()
        mark = self.sites.mark()
        # The window's store keeps what the forum sets, also a "__secure-" cookie without Secure, which a
        # browser's prefix rules refuse; the forum's own sign-in link then starts the sign-on.
        self.sites.queue(LEARN, f"https://{FORUM}/__fake/set-cookie?cookie=__secure-left%3D1%3B%20Path%3D%2F")
        self.sites.queue(FORUM, f"https://{FORUM}/auth/tessera")
        self.open_site("learn")
        stored = self.sites.wait_event(kind("load", host=FORUM), mark, what="the forum's cookie set")
        self.assertIn("__secure-left=1", stored["cookie"])
        done = self.sites.wait_event(kind("authenticationComplete"), mark, what="the forum's authenticationComplete")
        self.assertEqual(done["payload"], {"loggedIn": True})

    def test_sign_on_started_by_the_sites_and_its_failure_as_text(self):
        self.sign_in()

        # The shop's own sign-in button, inside the window: the transaction it opened here is authorised,
        # and the shop page lands signed in.
        mark = self.sites.mark()
        granted = len(self.authorisations())
        self.sites.queue(LEARN, f"https://{SHOP}/login")
        self.open_site("learn")
        self.sites.wait_event(kind("shop-signed-in"), mark, what="the shop's sign-in")
        self.sites.wait_event(kind("user-token-set"), mark, what="the shop page signed in")
        self.assertEqual(len(self.authorisations()), granted + 1)

        # The forum's own sign-in link: the relay's forum page, then the forum with its cookies and payload.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{FORUM}/auth/tessera")
        self.open_site("learn")
        done = self.sites.wait_event(kind("authenticationComplete"), mark, what="the forum's authenticationComplete")
        self.assertEqual(done["payload"], {"loggedIn": True})
        # Flarum reloads its page once signed in (its report of the sign-in and the reload may come in either
        # order); the window is steered elsewhere only after that.
        signed_in_pages = lambda: [e for e in self.sites.events_since(mark) if kind("forum-page", signed_in=True)(e)]
        wait_until(lambda: len(signed_in_pages()) >= 2, what="the forum reloaded")

        # A sign-on page with a bad transaction shows the failure as plain text in place of its content.
        self.assert_sign_on_page_refuses("short")

    def test_a_shop_transaction_this_window_did_not_open_is_not_authorised(self):
        self.sign_in()
        # A real transaction of the shop's, opened for another browser: a link in a forum post could carry it.
        state = shop_transaction_state(self.sites.ready["ca_file"])
        granted = len(self.authorisations())
        self.assert_sign_on_page_refuses(state)
        self.assertEqual(len(self.authorisations()), granted)
        picture(self.web_windows()[0], "relay-page-refused")

    def test_navigation_stays_on_the_sites_and_new_windows_move_the_one_window(self):
        mark = self.sites.mark()
        self.open_site("learn")
        self.sites.wait_event(page_load(LEARN, "/"), mark, what="the learning site")
        refused = [
            ("link", "https://evil.example/"),
            ("assign", f"https://{SHOP}:8443/"),
            ("assign", f"http://{SHOP}/"),
            ("link", f"https://user@{SHOP}/"),
            ("assign", "https://sub.shop.kovo.example/"),
            ("assign", f"https://{LEARN}/__fake/redirect?to=https%3A%2F%2Fevil.example%2F"),
            ("blank", "https://evil.example/blank"),
            ("open", "https://evil.example/opened"),
        ]
        for how, address in refused:
            with self.subTest(how=how, address=address):
                mark = self.sites.mark()
                self.sites.queue(LEARN, address, how)
                self.invoke("tessera_commerce", {"kind": "learn", "proxy": ""})
                # The page has started the navigation; the next entry loads after WebKit has decided it.
                self.sites.wait_event(kind("acted"), mark, what="the action taken")
                reload = self.sites.mark()
                self.invoke("tessera_commerce", {"kind": "learn", "proxy": ""})
                self.sites.wait_event(page_load(LEARN, "/"), reload, what="the learning site again")
                loads = [e for e in self.sites.events_since(mark) if e.get("kind") == "load"]
                self.assertTrue(all(e["host"] == LEARN for e in loads), loads)

        # Allowed: a link the page follows to another site, and the user's click on a link, also on one with
        # a new-window target, which moves this window.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{HOME}/", "link")
        self.invoke("tessera_commerce", {"kind": "learn", "proxy": ""})
        self.sites.wait_event(page_load(HOME, "/"), mark, what="the home page by the page's link")
        for how in ("click", "click-blank"):
            mark = self.click_through(f"https://{HOME}/", how)
            self.sites.wait_event(page_load(HOME, "/"), mark, what=f"the home page by a {how}")
        self.assertEqual(len(self.web_windows()), 1)

    def test_about_addresses_but_about_blank_are_refused_in_the_main_frame(self):
        for address in ("about:blank#x", "about:blank?x", "about:srcdoc"):
            with self.subTest(address=address):
                mark = self.sites.mark()
                self.sites.queue(LEARN, address)
                self.open_site("learn")
                self.sites.wait_event(kind("acted", host=LEARN), mark, what="the page's navigation")
                # The window is back on the learning page, shown again from the back-forward cache or loaded
                # again, and the page-load handler saw nothing of the refused page: the page's second report
                # of being shown (the reports of the page that acted and of its return may come in either
                # order).
                shown = lambda: [e for e in self.sites.events_since(mark) if e.get("host") == LEARN and e.get("top")
                                 and e.get("kind") in ("pageshow", "load")]
                wait_until(lambda: len(shown()) >= 2, what=f"the learning page after {address}")

    def test_frames_of_other_hosts_cannot_move_the_window_or_start_a_sign_on(self):
        self.sign_in()
        state = "a" * 32
        authorised = len(self.requests_to(RELAY, "POST", "/forum-sso/authorize"))
        homes = len(self.requests_to(HOME, "GET", "/"))

        # top.location to the relay's forum page: asked for, its answer never shown, no sign-on started.
        mark = self.framed_on_the_shop(f"https://{RELAY}/forum-sso/?state={state}", "top")
        wait_until(lambda: any(r[2] == f"/forum-sso/?state={state}" for r in self.requests_to(RELAY, "GET", "/forum-sso/")),
                   what="the relay's page asked for")
        self.learn_again()
        # window.open to the maker's home page: no new window, and this one does not move.
        self.framed_on_the_shop(f"https://{HOME}/", "open")
        self.learn_again()

        shown = [e for e in self.sites.events_since(mark) if e.get("kind") == "load" and e.get("top")]
        self.assertEqual(sorted({e["host"] for e in shown}), sorted({LEARN, SHOP}), shown)
        self.assertEqual(len(self.requests_to(RELAY, "POST", "/forum-sso/authorize")), authorised)
        self.assertEqual(len(self.requests_to(HOME, "GET", "/")), homes)
        self.assertEqual(len(self.web_windows()), 1)

    def test_frames_of_other_hosts_cannot_bring_a_sign_on_page_up_by_any_road(self):
        """A third party's frame in a shop page reaches the relay's forum sign-on page by a road that is not
        the main frame's own, then sets top.location to it. The main frame asks for the page, but never
        shows it, and nothing is authorised."""
        self.sign_in()
        third = f"https://{THIRD_PARTY}"

        def back_in_the_frames_history(page):
            # The frame visits the page, moves on, and history.back() brings it back: a return in the frame's
            # own history, not the window's.
            self.sites.queue(SHOP, f"{third}/widget", "frame")
            self.sites.queue(THIRD_PARTY, page)
            self.sites.queue(RELAY, f"{third}/widget-2")
            self.sites.queue(THIRD_PARTY, "-", "back")
            self.sites.queue(RELAY, page, "top")

        def reload_answered_with_a_redirect(page):
            # The frame reloads itself; its server answers the reload with a redirect to the page.
            flip = f"{third}/__fake/flip?id={secrets.token_hex(8)}&then={urllib.parse.quote(page, safe='')}"
            self.sites.queue(SHOP, flip, "frame")
            self.sites.queue(THIRD_PARTY, "-", "reload")
            self.sites.queue(RELAY, page, "top")

        def redirect_of_the_frames_first_load(page):
            # The frame's server redirects its first page (asked for with the shop page's Referer) there.
            self.sites.queue(SHOP, f"{third}/__fake/redirect?to={urllib.parse.quote(page, safe='')}", "frame")
            self.sites.queue(RELAY, page, "top")

        for road in (back_in_the_frames_history, reload_answered_with_a_redirect, redirect_of_the_frames_first_load):
            with self.subTest(road=road.__name__):
                authorised = self.authorised_forum_states()
                state = secrets.token_hex(16)
                page = f"https://{RELAY}/forum-sso/?state={state}"
                mark = self.sites.mark()
                self.sites.queue(LEARN, f"https://{SHOP}/")
                road(page)
                self.open_site("learn")
                # The main frame's own request for the page went out: WebKit has started that load.
                self.sites.wait_event(kind("sign-on-page-asked", dest="document", target=f"/forum-sso/?state={state}"),
                                      mark, what="the top window's request for the sign-on page")
                self.learn_again()
                shown = [e for e in self.sites.events_since(mark) if e.get("top") and e.get("host") == RELAY]
                self.assertEqual(shown, [])
                self.assertEqual(self.authorised_forum_states(), authorised)

    def test_a_forum_state_counts_only_by_the_forums_redirect_in_the_window(self):
        """Clicks move the window as a browser lets them, a click in a third party's frame too, and so does a
        page of the shop's own origin that a third party frames: each brings the relay's forum page up in the
        window. A forum state is authorised only when the window's own load reached that page by the forum's
        redirect from its /auth/tessera; the window's own forum sign-on then is, once."""
        self.sign_in()
        third = f"https://{THIRD_PARTY}"

        def a_click_on_the_widget_then_its_timer(page):
            # A video's play button: its script sets top.location 300 ms after the user's click.
            self.sites.queue(SHOP, f"{third}/widget", "frame-cover")
            self.sites.queue(THIRD_PARTY, page, "click-later")
            return THIRD_PARTY

        def the_widgets_link_to_the_top_clicked(page):
            self.sites.queue(SHOP, f"{third}/widget", "frame-cover")
            self.sites.queue(THIRD_PARTY, page, "click-top")
            return THIRD_PARTY

        def a_shop_page_the_widget_frames(page):
            # Its request carries the shown page's origin as Referer.
            self.sites.queue(SHOP, f"{third}/widget", "frame")
            self.sites.queue(THIRD_PARTY, f"https://{SHOP}/", "frame")
            self.sites.queue(SHOP, page, "top")
            return None

        for road in (a_click_on_the_widget_then_its_timer, the_widgets_link_to_the_top_clicked,
                     a_shop_page_the_widget_frames):
            with self.subTest(road=road.__name__):
                authorised = self.authorised_forum_states()
                state = secrets.token_hex(16)
                mark = self.sites.mark()
                self.sites.queue(LEARN, f"https://{SHOP}/")
                clicked = road(f"https://{RELAY}/forum-sso/?state={state}")
                self.open_site("learn")
                if clicked:
                    self.user_clicks(clicked, mark)
                self.sites.wait_event(lambda e: page_load(RELAY, "/forum-sso/")(e) and e["href"].endswith(state),
                                      mark, what="the relay's page shown")
                # The window's own sign-on next, by the forum's sign-in link: the forum's redirect brings the
                # relay's page up with the forum's state, which is authorised, once.
                mark = self.sites.mark()
                self.sites.queue(LEARN, f"https://{FORUM}/auth/tessera")
                self.open_site("learn")
                done = self.sites.wait_event(kind("authenticationComplete"), mark, what="the forum's own sign-on")
                self.assertEqual(done["payload"], {"loggedIn": True})
                signed_in_pages = lambda: [e for e in self.sites.events_since(mark)
                                           if kind("forum-page", signed_in=True)(e)]
                wait_until(lambda: len(signed_in_pages()) >= 2, what="the forum reloaded")
                self.assertEqual(self.authorised_forum_states(), authorised + 1)

    def test_a_used_sign_on_page_the_window_returns_to_starts_no_sign_on(self):
        self.sign_in()
        authorised = self.authorised_forum_states()
        mark = self.sites.mark()
        # The forum's own sign-in link; once Flarum has reloaded signed in, a third party's frame in that page
        # calls history.back(): the window returns to the relay's page of the sign-on just completed. That
        # page then starts a new sign-on of the forum's, which ends the road.
        self.sites.queue(LEARN, f"https://{FORUM}/auth/tessera")
        self.sites.queue(RELAY, "-", "none")
        self.sites.queue(FORUM, "-", "none")
        self.sites.queue(FORUM, f"https://{THIRD_PARTY}/widget", "frame")
        self.sites.queue(THIRD_PARTY, "-", "back")
        self.sites.queue(RELAY, f"https://{FORUM}/auth/tessera")
        self.open_site("learn")
        first = self.sites.wait_event(kind("sign-on-page-asked", dest="document"), mark, what="the first sign-on page")
        self.sites.wait_event(kind("acted", how="back"), mark, what="the frame's history.back()")
        # The page's second report of being shown (the frame's report and the page's may come in either order).
        shown = lambda: [e for e in self.sites.events_since(mark) if e.get("host") == RELAY and e.get("top") and
                         e.get("kind") in ("load", "pageshow") and e["href"].endswith(first["target"])]
        wait_until(lambda: len(shown()) >= 2, what="the window back on the used sign-on page")
        done = lambda: [e for e in self.sites.events_since(mark) if kind("authenticationComplete")(e)]
        wait_until(lambda: len(done()) >= 2, what="the second sign-on completed")
        # The used state was authorised once, the new one once.
        self.assertEqual(self.authorised_forum_states(), authorised + 2)

    def test_the_shown_page_may_save_a_file_it_made(self):
        # The shop page's own script makes a file (an invoice built after a fetch) and saves it: offered, no
        # click needed.
        mark = self.sites.mark()
        self.sites.queue(LEARN, "invoice.txt", "blob", body=DOWNLOAD_BODY.decode())
        self.open_site("learn")
        self.sites.wait_event(kind("acted", host=LEARN, how="blob"), mark, what="the page's file saved")
        dialog = wait_until(self.save_dialog, what="the save dialog of the page's file")
        harness.run(["xdotool", "windowactivate", "--sync", str(dialog), "key", "Return"])
        saved = self.downloads / "invoice.txt"
        wait_until(lambda: saved.exists() and saved.read_bytes() == DOWNLOAD_BODY, what="the saved file")

        # A third party's frame does the same: refused.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{SHOP}/")
        self.sites.queue(SHOP, f"https://{THIRD_PARTY}/widget", "frame")
        self.sites.queue(THIRD_PARTY, "framed.txt", "blob", body=DOWNLOAD_BODY.decode())
        self.open_site("learn")
        self.sites.wait_event(kind("acted", host=THIRD_PARTY, how="blob"), mark, what="the frame's file saved")
        self.no_dialog_after_the_next_page("a frame's own file")
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir()), ["invoice.txt"])

    def test_frames_of_other_hosts_load_in_a_site_page(self):
        # A shop page embeds a third party's frame (a captcha, a payment form, a video), as real shops do.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{SHOP}/")
        self.sites.queue(SHOP, f"https://{THIRD_PARTY}/captcha", "frame")
        self.open_site("learn")
        framed = self.sites.wait_event(lambda e: e.get("host") == THIRD_PARTY and e.get("kind") == "load", mark,
                                       what="the third party's frame")
        self.assertFalse(framed["top"])
        self.assertEqual(framed["href"], f"https://{THIRD_PARTY}/captcha")
        window = self.web_windows()[0]
        picture(window, "shop-page-with-a-foreign-frame")
        # The window itself stays on the shop page; a top-level page of that host is still refused.
        mark = self.sites.mark()
        self.sites.queue(SHOP, f"https://{THIRD_PARTY}/page")
        self.sites.queue(LEARN, f"https://{SHOP}/")
        self.open_site("learn")
        self.sites.wait_event(kind("acted", host=SHOP), mark, what="the shop page's action")
        reload = self.sites.mark()
        self.open_site("learn")
        self.sites.wait_event(page_load(LEARN, "/"), reload, what="the learning site again")
        self.assertFalse([e for e in self.sites.events_since(mark) if e.get("host") == THIRD_PARTY])
        self.assertFalse([r for r in self.sites.requests_so_far() if r[0].split(":")[0] == THIRD_PARTY
                          and r[2] == "/page"])

    def test_a_download_asks_where_to_save_it_and_writes_nothing_before(self):
        root = self.home.root
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{LEARN}/__fake/download?name=.report.txt")
        self.open_site("learn")
        self.sites.wait_event(kind("acted"), mark, what="the download asked for")
        dialog = wait_until(self.save_dialog, what="the save dialog")
        picture(dialog, "save-dialog")
        # While the dialog is open the answer has arrived, and no file holds it anywhere.
        self.assertEqual(files_holding(root, DOWNLOAD_BODY), [])
        self.assertEqual(list(self.downloads.iterdir()), [])
        harness.run(["xdotool", "windowactivate", "--sync", str(dialog), "key", "Escape"])
        wait_until(lambda: not self.save_dialog(), what="the dialog cancelled")
        # Once the window has served another page, the cancelled download has certainly ended.
        mark = self.sites.mark()
        self.open_site("learn")
        self.sites.wait_event(page_load(LEARN, "/"), mark, what="the learning site again")
        self.assertEqual(files_holding(root, DOWNLOAD_BODY), [])
        self.assertEqual(list(self.downloads.iterdir()), [])

        # Saved where the dialog proposes: the Downloads folder, under the site's name made safe.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{LEARN}/__fake/download?name=.report.txt")
        self.open_site("learn")
        dialog = wait_until(self.save_dialog, what="the save dialog again")
        harness.run(["xdotool", "windowactivate", "--sync", str(dialog), "key", "Return"])
        saved = self.downloads / "report.txt"
        wait_until(lambda: saved.exists() and saved.read_bytes() == DOWNLOAD_BODY, what="the saved file")
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir()), ["report.txt"])

    def test_downloads_come_from_the_page_or_a_click_one_dialog_at_a_time(self):
        def asked(file_name, mark):
            self.sites.wait_event(lambda e: e.get("kind") == "download-asked" and e.get("name") == file_name, mark,
                                  what=f"{file_name} asked for")

        # A third party's frame starts a download by itself, or reloads itself into one (its first load was
        # asked for by the shop page, whose Referer the reload carries): refused.
        mark = self.framed_on_the_shop(f"https://{THIRD_PARTY}/__fake/download?name=framed.txt", "assign")
        asked("framed.txt", mark)
        self.no_dialog_after_the_next_page("a frame's download")
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{SHOP}/")
        self.sites.queue(SHOP, f"https://{THIRD_PARTY}/__fake/flip?id={secrets.token_hex(8)}&then=download:reloaded.txt",
                         "frame")
        self.sites.queue(THIRD_PARTY, "-", "reload")
        self.open_site("learn")
        asked("reloaded.txt", mark)
        self.no_dialog_after_the_next_page("a frame's reload answered as a download")
        # A widget whose first load (asked for by the shop page) is answered as a file: another host's file,
        # and no click asked for it.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{SHOP}/")
        self.sites.queue(SHOP, f"https://{THIRD_PARTY}/__fake/download?name=widget.txt", "frame")
        self.open_site("learn")
        asked("widget.txt", mark)
        self.no_dialog_after_the_next_page("a widget's first load answered as a file")
        # The page's own download asks where to save it; one more while its dialog is open is refused. Once
        # the window has served another page, each has been decided.
        for name in ("first.txt", "second.txt"):
            mark = self.sites.mark()
            self.sites.queue(LEARN, f"https://{LEARN}/__fake/download?name={name}")
            self.open_site("learn")
            asked(name, mark)
            # The first one's dialog comes before the window is sent on: a page the window is sent to before
            # a download's answer has arrived ends the download unasked, as in a browser.
            wait_until(self.save_dialog, what="the save dialog")
            self.learn_again()
        harness.run(["xdotool", "windowactivate", "--sync", str(self.save_dialog()), "key", "Escape"])
        wait_until(lambda: not self.save_dialog(), what="the dialog cancelled")
        # The next one asks where to save it, in the only dialog.
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{LEARN}/__fake/download?name=third.txt")
        self.open_site("learn")
        dialog = wait_until(self.save_dialog, what="the third one's dialog")
        self.assertEqual(len(harness.visible_windows(SAVE_DIALOG_TITLE)), 1)
        harness.run(["xdotool", "windowactivate", "--sync", str(dialog), "key", "Return"])
        saved = self.downloads / "third.txt"
        wait_until(lambda: saved.exists() and saved.read_bytes() == DOWNLOAD_BODY, what="the saved file")
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir()), ["third.txt"])

    def test_sign_out_closes_the_window_and_a_closed_window_is_rebuilt_afresh(self):
        self.sign_in()
        mark = self.sites.mark()
        self.open_site("forum")
        self.sites.wait_event(kind("authenticationComplete"), mark, what="the forum signed in")
        [first] = self.sessions()

        # The user closes the window: its folder goes, and the next entry builds a new one.
        window = self.web_windows()[0]
        # As the user does: the window manager asks the window to close (destroying its X window from
        # outside instead makes GTK log a critical).
        harness.run(["xdotool", "windowactivate", "--sync", str(window), "key", "alt+F4"])
        wait_until(lambda: not self.web_windows(), what="the window closed")
        self.wait_sessions_gone("the closed window's folder removed")
        mark = self.sites.mark()
        self.sites.queue(LEARN, f"https://{FORUM}/")
        self.open_site("learn")
        page = self.sites.wait_event(kind("forum-page"), mark, what="the forum again")
        # None of the old window's cookies came along.
        self.assertEqual((page["signed_in"], page["remembered"]), (False, False))
        self.assertEqual(len(self.sessions()), 1, self.sessions())  # the closed window's stays gone
        [second] = self.sessions()
        self.assertNotEqual(first, second)

        answer = self.invoke("tessera_logout", {})
        self.assertTrue(answer["resolved"], answer)
        wait_until(lambda: not self.web_windows(), what="the window closed by sign-out")
        self.wait_sessions_gone("the signed-out window's folder removed")

    def test_the_web_view_never_takes_the_assistants_proxy(self):
        self.sign_in()
        proxy = TunnelProxy()
        try:
            # A sign-on started by the shop inside the window: the window's own pages go straight to the
            # sites; only the assistant's authorise call takes the proxy the page gave.
            mark = self.sites.mark()
            self.sites.queue(LEARN, f"https://{SHOP}/login")
            self.open_site("learn", proxy.address)
            self.sites.wait_event(kind("user-token-set"), mark, what="the shop signed in")
            self.assertEqual(proxy.targets, [f"{RELAY}:443"])
        finally:
            proxy.close()

    def test_the_shop_screen_opens_the_window_signed_in(self):
        """The interface's own road: the shop screen's entry, the sign-in it asks for, then the window."""
        mark = self.sites.mark()
        self.driver.click('nav[aria-label="主导航"] button:nth-child(3)')
        self.driver.execute("""
            const b = Array.from(document.querySelectorAll('button')).find((e) => e.textContent === '进入内置商城');
            b.setAttribute('data-test', 'enter-shop');""")
        self.driver.click('button[data-test="enter-shop"]')
        wait_until(lambda: self.driver.execute("return !!document.querySelector('input[aria-label=\"登录邮箱\"]')"),
                   what="the sign-in dialog")
        self.driver.type('input[aria-label="登录邮箱"]', EMAIL)
        self.driver.type('input[aria-label="登录密码"]', PASSWORD)
        self.driver.click('.ts-modal form button[type="submit"]')
        self.sites.wait_event(kind("shop-signed-in"), mark, what="the shop's sign-in")
        self.sites.wait_event(lambda e: e.get("kind") == "user-token-set" and e["href"] == f"https://{SHOP}/", mark,
                              what="the shop page signed in")
        wait_until(lambda: len(self.web_windows()) == 1, what="the web window shown")

    def test_a_site_page_gets_no_command(self):
        mark = self.sites.mark()
        self.sites.queue(LEARN, "tessera_status", "post")
        self.open_site("learn")
        answer = self.sites.wait_event(kind("posted"), mark, what="the channel's answer")
        self.assertEqual(answer["answer"], {"ok": False, "error": "此窗口没有本机权限"})


if __name__ == "__main__":
    unittest.main()
