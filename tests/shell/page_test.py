"""The page in the real main window, driven through WebKitWebDriver: the content security policy served
with the interface, the command channel, and the main window staying on its own origin."""

import http.server
import threading
import unittest

from pysupport import harness
from pysupport.harness import PATHWELL

POLICY_START = ("default-src 'self'; img-src 'self' data: https:; script-src 'self'")
POLICY_END = ("; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; object-src 'none'; "
              "frame-src 'none'; base-uri 'self'")

# Runs in the page; resolves with what happened to a script element added by the test.
ADD_SCRIPT = """
const [src, text, done] = arguments;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
window.__ranByTest = false;
const s = document.createElement('script');
if (src) s.src = src; else s.textContent = text;
let loadError = false;
s.onerror = () => { loadError = true; };
document.head.appendChild(s);
setTimeout(() => done({ran: window.__ranByTest, violations, loadError}), 500);
"""

INVOKE = """
const [command, args, done] = arguments;
window.__PATHWELL__.invoke(command, args).then(
  (value) => done({resolved: true, value}),
  (e) => done({resolved: false, isError: e instanceof Error, text: e instanceof Error ? e.message : e}));
"""


class ForeignSite:
    """A plain http site on loopback that records what it is asked for."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = b"window.__ranByTest = true;" if self.path.endswith(".js") else b"<p>foreign</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript" if self.path.endswith(".js") else "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(PATHWELL, "PATHWELL_BINARY is not set")
class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = harness.PrivateHome()
        cls.opened = cls.home.install_recording_browser()
        cls.site = ForeignSite()
        cls.driver = harness.WebDriver(cls.home.env)
        try:
            cls.driver.start(PATHWELL)
            harness.wait_until(
                lambda: cls.driver.execute("return document.readyState") == "complete", what="the page")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.stop()
        cls.site.stop()
        cls.home.cleanup()

    def invoke(self, command, args):
        return self.driver.execute_async(INVOKE, command, args)

    def test_the_page_own_script_runs_and_the_channel_is_there(self):
        self.assertEqual(self.driver.url(), "pathwell://localhost/")
        state = self.driver.execute(
            "return {marker: typeof window.__PATHWELL__, children: document.getElementById('root').childElementCount,"
            " frozen: Object.isFrozen(window.__PATHWELL__)}")
        self.assertEqual(state["marker"], "object")
        self.assertTrue(state["frozen"])
        self.assertGreater(state["children"], 0)

    def test_inline_and_foreign_scripts_are_refused(self):
        inline = self.driver.execute_async(ADD_SCRIPT, None, "window.__ranByTest = true;")
        self.assertFalse(inline["ran"])
        self.assertIn("script-src-elem", inline["violations"])

        foreign = self.driver.execute_async(ADD_SCRIPT, self.site.origin + "/evil.js", None)
        self.assertFalse(foreign["ran"])
        self.assertIn("script-src-elem", foreign["violations"])
        self.assertNotIn("/evil.js", self.site.requests)

        own = self.driver.execute_async(ADD_SCRIPT, "/no-such-script.js", None)
        self.assertEqual(own["violations"], [])  # allowed by the policy, then a real 404
        self.assertTrue(own["loadError"])

    def test_images_from_plain_http_are_refused_and_inline_styles_allowed(self):
        result = self.driver.execute_async("""
            const [origin, done] = arguments;
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
            const img = document.createElement('img');
            img.src = origin + '/pixel.png';
            document.body.appendChild(img);
            const styled = document.createElement('div');
            styled.setAttribute('style', 'width: 123px');
            document.body.appendChild(styled);
            const width = getComputedStyle(styled).width;
            styled.remove();
            img.remove();
            setTimeout(() => done({violations, width}), 500);
        """, self.site.origin)
        self.assertIn("img-src", result["violations"])
        self.assertEqual(result["width"], "123px")
        self.assertNotIn("/pixel.png", self.site.requests)

    def test_files_are_served_with_the_policy_and_unknown_paths_get_404(self):
        fetch = """
        const [path, done] = arguments;
        fetch(path).then(async (r) => done({status: r.status, type: r.headers.get('content-type'),
                                           policy: r.headers.get('content-security-policy')}),
                         (e) => done({failed: String(e)}));
        """
        page = self.driver.execute_async(fetch, "/")
        self.assertEqual(page["status"], 200)
        self.assertTrue(page["type"].startswith("text/html"))
        self.assertTrue(page["policy"].startswith(POLICY_START), page["policy"])
        self.assertTrue(page["policy"].endswith(POLICY_END), page["policy"])
        missing = self.driver.execute_async(fetch, "/assets/missing.js")
        self.assertEqual(missing["status"], 404)
        self.assertEqual(missing["policy"], page["policy"])
        script = self.driver.execute("return document.querySelector('script[src]').getAttribute('src')")
        served = self.driver.execute_async(fetch, script)
        self.assertEqual(served["status"], 200)
        self.assertEqual(served["type"], "text/javascript")

    def test_commands_answer_through_the_channel(self):
        # A command's own failure is its text; the shell's refusals are Errors.
        # The status command passes the guard and answers with the Codex status of this (empty) home.
        status = self.invoke("tessera_status", {})
        self.assertTrue(status["resolved"], status)
        self.assertFalse(status["value"]["configured"])

        unknown = self.invoke("tessera_Status", {})
        self.assertEqual(unknown, {"resolved": False, "isError": True, "text": "未找到命令 tessera_Status"})
        bad = self.invoke("tessera_apply", {"keyId": "7", "proxy": ""})
        self.assertTrue(bad["isError"])
        self.assertTrue(bad["text"].startswith("命令 tessera_apply 的参数 keyId 类型不正确"))
        unknown_kind = self.invoke("tessera_open", {"kind": "nowhere"})
        self.assertEqual(unknown_kind, {"resolved": False, "isError": False, "text": "未知网站入口"})

    def test_open_starts_the_default_browser_with_the_fixed_address(self):
        self.assertEqual(self.invoke("tessera_open", {"kind": "shop"}), {"resolved": True, "value": None})
        harness.wait_until(lambda: self.opened.exists() and self.opened.read_text(), what="the browser")
        self.assertEqual(self.opened.read_text().splitlines(), ["https://shop.kovo.example/"])

    def test_the_main_window_stays_on_its_origin(self):
        try:
            # A refused navigation never loads, and WebDriver waits for a load: a short wait ends the call,
            # not the check (a navigation let through would show in the site's requests below).
            self.driver.navigate(self.site.origin + "/", page_load_ms=3000)
        except harness.WebDriverError:
            pass  # a refused navigation may be reported as an error
        self.driver.execute("location.href = arguments[0] + '/page';", self.site.origin)
        self.driver.execute("window.open(arguments[0] + '/popup');", self.site.origin)
        frame = self.driver.execute_async("""
            const [origin, done] = arguments;
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => {
              violations.push(e.effectiveDirective);
              if (e.effectiveDirective === 'frame-src') done(violations);
            });
            const f = document.createElement('iframe');
            f.src = origin + '/frame';
            document.body.appendChild(f);
        """, self.site.origin)
        self.assertIn("frame-src", frame)
        self.assertEqual(self.driver.url(), "pathwell://localhost/")
        self.assertEqual(self.site.requests, [])
        self.assertEqual(len(harness.visible_windows()), 1)
        # Still the interface, still served.
        self.assertEqual(self.invoke("tessera_open", {"kind": "x"})["text"], "未知网站入口")


if __name__ == "__main__":
    unittest.main()
