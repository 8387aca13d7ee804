"""The update dialog as a user meets it in the real window, driven through WebKitWebDriver, against the
maker's site on the fake peers: the start-up sweep of what an earlier hand-over left, no update at first,
then a newer version with its notes, a download that fails and leaves the dialog ready for another try, and
the installation that hands the package signed with the test build's key to the recording installer
(standing in for the update helper) and ends the program with status 0.

Set PATHWELL_SCREENSHOTS to a folder to keep a picture of each state of the dialog.
Runs inside `xvfb-run -a dbus-run-session`; every process the test starts is ended by its id."""

import base64
import json
import os
import unittest
from pathlib import Path

from pysupport import harness
from pysupport.harness import PATHWELL, wait_until
from pysupport.road import FAKE_PEERS, FakePeers, debian_package, packagekit_bus, release_signature

TESTS = Path(__file__).resolve().parent.parent

INSTALLER = os.environ.get("TEST_INSTALLER", "")
SECRET_KEY = os.environ.get("UPDATE_SECRET_KEY", "")
SCREENSHOTS = os.environ.get("PATHWELL_SCREENSHOTS", "")
RUNNING = json.loads((TESTS.parent / "app" / "app.json").read_text())["version"]
NEWER = ".".join(RUNNING.split(".")[:2] + [str(int(RUNNING.split(".")[2]) + 1)])
MANIFEST = "/downloads/assistant/latest.json"
PACKAGE_PATH = f"/downloads/assistant/{NEWER}/pathwell_{NEWER}_amd64.deb"

# The dialog as the page shows it, read in one go.
DIALOG = """
const modal = document.querySelector('.ts-update-modal');
if (!modal) return null;
const text = (css) => { const e = modal.querySelector(css); return e ? e.textContent : null; };
const buttons = Array.from(modal.querySelectorAll('.ts-update-actions button'));
return {
  current: modal.querySelector('h2 + p').textContent,
  status: Array.from(modal.querySelectorAll('.ts-update-status')).map((e) => e.textContent),
  alert: text('[role="alert"]'),
  result: text('.ts-update-result h3'),
  notes: text('.ts-update-notes p'),
  buttons: buttons.map((b) => [b.textContent, b.disabled]),
  busy: document.querySelector('.ts-busy') !== null,
};
"""


@unittest.skipUnless(PATHWELL and FAKE_PEERS and INSTALLER and SECRET_KEY,
                     "PATHWELL_BINARY, FAKE_PEERS, TEST_INSTALLER or UPDATE_SECRET_KEY is not set")
class UpdateRoad(unittest.TestCase):
    def setUp(self):
        self.home = harness.PrivateHome()
        self.addCleanup(self.home.cleanup)
        self.peers = FakePeers()
        self.addCleanup(self.peers.stop)
        self.site = self.peers.settings["hosts"]["site"]

        root = self.home.root
        # The newer release as scripts/release.sh makes it: its package, signed for its version.
        self.package = root / "package.deb"
        debian_package(self.package, NEWER, os.urandom(300000))
        self.signature = base64.b64encode(release_signature(self.package, NEWER, SECRET_KEY)).decode()
        # A system bus on which PackageKit can be started: the installation asks before it hands over.
        self.system_bus = packagekit_bus(self)

        self.record = root / "record"
        self.temp = root / "temp"
        self.status = root / "status"
        for folder in (self.record, self.temp):
            folder.mkdir()
        # The program the driver starts, through a wrapper that keeps its exit status.
        self.wrapper = root / "pathwell-wrapper"
        self.wrapper.write_text('#!/bin/sh\n"$PATHWELL_UNDER_TEST" "$@"\necho $? > "$PATHWELL_EXIT_STATUS"\n')
        self.wrapper.chmod(0o755)
        self.home.env.update(PATHWELL_TEST_CONNECT_TO=self.peers.settings["connect_to"],
                             PATHWELL_TEST_CA_FILE=self.peers.settings["ca_file"],
                             PATHWELL_TEST_INSTALLER=INSTALLER, PATHWELL_RECORD_DIR=str(self.record),
                             TMPDIR=str(self.temp), PATHWELL_UNDER_TEST=PATHWELL,
                             PATHWELL_EXIT_STATUS=str(self.status),
                             DBUS_SYSTEM_BUS_ADDRESS=self.system_bus.address)
        self.driver = harness.WebDriver(self.home.env)
        self.addCleanup(self.driver.stop)

    def announce(self, version):
        manifest = {"version": version, "notes": "  修复若干问题\n", "pub_date": "2025-06-01T08:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"https://{self.site}{PACKAGE_PATH}",
                                                   "signature": self.signature}}}
        self.peers.route("site", MANIFEST, body=json.dumps(manifest, ensure_ascii=False))

    def dialog(self, what, predicate):
        """The dialog once the page is idle and `predicate` holds for it."""
        def check():
            d = self.driver.execute(DIALOG)
            return d if d and not d["busy"] and predicate(d) else None
        return wait_until(check, what=what)

    def picture(self, name):
        if SCREENSHOTS:
            Path(SCREENSHOTS).mkdir(parents=True, exist_ok=True)
            # The picture is of the last frame drawn: let the page draw what it holds now.
            self.driver.execute_async("const done = arguments[0];"
                                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            (Path(SCREENSHOTS) / f"update-{name}.png").write_bytes(self.driver.screenshot())

    def install(self):
        self.driver.click(".ts-update-actions button:nth-of-type(2)")
        self.assertEqual(self.driver.alert_text(),
                         f"下载并更新到 {NEWER}？更新会关闭青禾云栈助手，请先保存正在进行的工作。")
        self.driver.accept_alert()

    def test_check_find_install_and_the_program_ends(self):
        self.announce(RUNNING)
        # What an earlier hand-over left behind (its helper killed during the prompt) and no one holds.
        stale = self.temp / "pathwell-update-stale1"
        stale.mkdir(mode=0o700)
        (stale / "pathwell_0.1.0_amd64.deb").write_bytes(b"an older package")
        self.driver.start(str(self.wrapper))
        wait_until(lambda: self.driver.execute("return document.querySelector('.ts-hero h1') !== null"),
                   what="the home screen")
        wait_until(lambda: not stale.exists(), what="the start-up sweep")

        # From the sidebar: the running version is the newest.
        self.driver.click(".ts-sidebar-bottom > button:nth-of-type(1)")
        d = self.dialog("no update", lambda d: d["result"])
        self.assertEqual((d["current"], d["result"], d["alert"]), (f"当前版本 {RUNNING}", "当前已是最新版本", None))
        self.assertEqual(d["buttons"], [["重新检查", False]])
        self.picture("latest")

        # Checked again: a newer version with its notes (trimmed) and the install button.
        self.announce(NEWER)
        self.driver.click(".ts-update-actions button:nth-of-type(1)")
        d = self.dialog("the newer version", lambda d: d["result"] and d["result"] != "当前已是最新版本")
        self.assertEqual((d["result"], d["notes"]), (f"发现新版 {NEWER}", "修复若干问题"))
        self.assertEqual(d["buttons"], [["重新检查", False], ["下载并更新", False]])
        self.picture("found")

        # A download that fails: told in the dialog, which stays ready for another try.
        self.peers.route("site", PACKAGE_PATH, status=404)
        self.install()
        d = self.dialog("the failed installation", lambda d: d["alert"])
        self.assertEqual(d["alert"], "更新安装未完成：更新包下载失败（HTTP 404），当前版本仍可使用")
        self.assertEqual(d["buttons"], [["重新检查", False], ["下载并更新", False]])
        self.picture("failed")

        # The package comes (held a moment, to see the dialog while it downloads), is verified and handed
        # over; the program ends with status 0.
        self.peers.route("site", PACKAGE_PATH, file=str(self.package), hold="package")
        self.install()
        self.peers.wait("package")
        d = self.driver.execute(DIALOG)
        self.assertEqual(d["status"], ["正在下载并更新，请稍候…"])
        self.assertEqual(d["buttons"], [["重新检查", True], ["下载并更新", True]])
        self.picture("downloading")
        self.peers.command("open", "package")

        wait_until(self.status.exists, what="the program to end")
        self.assertEqual(self.status.read_text(), "0\n")
        wait_until((self.record / "args").exists, what="the installer")
        self.assertEqual((self.record / "package").read_bytes(), self.package.read_bytes())
        _, program = (self.record / "args").read_text().splitlines()
        package = (self.record / "input").read_text().removesuffix("\n")
        self.assertEqual(program, os.path.realpath(PATHWELL))
        [staging] = [p for p in self.temp.iterdir() if p.name.startswith("pathwell-update-")]
        self.assertEqual(package, str(staging / f"pathwell_{NEWER}_amd64.deb"))
        self.assertEqual([t for _, t, _ in self.peers.requests("site")],
                         [MANIFEST, MANIFEST, PACKAGE_PATH, PACKAGE_PATH])


if __name__ == "__main__":
    unittest.main()
