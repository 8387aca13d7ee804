"""The assistant's own update as the page calls it: `tessera_check_update` and `tessera_install_update`
through bridge-driver against the maker's site on the fake peers, which serves latest.json and the package
as scripts/release.sh made them with the test build's key pair, in both signature forms (the feed of the
package_release test), and a newer release of the same shape signed the same way. The test build starts
the recording installer (PATHWELL_TEST_INSTALLER) in place of the update helper; what it records is what
the helper would get. PackageKit can be started on the system bus (a private one) unless a test says not.

The download, size and signature rules are proven by the engine suites (install_test, check_test,
rules_test); here each shows at the command: the message the page receives and the state around it."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from pysupport.events import EVENT_WAIT, wait_until
from pysupport.road import (DRIVER, FAKE_PEERS, FakePeers, PrivateBus, Program, debian_package, isolated_env,
                            packagekit_bus, release_signature)

TESTS = Path(__file__).resolve().parent.parent

FEED = os.environ.get("RELEASE_FEED", "")
INSTALLER = os.environ.get("TEST_INSTALLER", "")
SECRET_KEY = os.environ.get("UPDATE_SECRET_KEY", "")
RUNNING = json.loads((TESTS.parent / "app" / "app.json").read_text())["version"]
NEWER = ".".join(RUNNING.split(".")[:2] + [str(int(RUNNING.split(".")[2]) + 1)])
NOTES = "修复若干问题"  # what package_release gave release.sh
MANIFEST = "/downloads/assistant/latest.json"
LIMIT = 104857600

NO_UPDATE = "请先检查更新并选择可用新版"
SOURCE_REFUSED = "更新包来源校验失败，已停止更新"
CHECK_FAILED = "无法检查更新，请检查网络或稍后重试"
TOO_LARGE = "更新包超过大小限制"
NOT_VERIFIED = "更新包签名验证失败，已保留当前版本"
INSTALL_FAILED = "安装更新失败，当前版本仍可使用；可从官网下载新版"
BUSY = "更新操作繁忙，请稍候"
REFRESHING = "正在恢复或续期登录，请稍后更新"
SIGNED_OUT = "请先登录青禾云栈账号"


def package_name(version):
    return f"pathwell_{version}_amd64.deb"


def package_path(version):
    return f"/downloads/assistant/{version}/{package_name(version)}"


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


@unittest.skipUnless(DRIVER and FAKE_PEERS and FEED and INSTALLER and SECRET_KEY,
                     "BRIDGE_DRIVER, FAKE_PEERS, RELEASE_FEED, TEST_INSTALLER or UPDATE_SECRET_KEY is not set")
class UpdateBridgeTest(unittest.TestCase):
    def setUp(self):
        self.peers = FakePeers()
        self.addCleanup(self.peers.stop)
        self.site = self.peers.settings["hosts"]["site"]
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.record = self.root / "record"
        self.temp = self.root / "temp"
        for folder in (self.record, self.temp):
            folder.mkdir()
        self.env = isolated_env(self.root / "env")
        self.system_bus = packagekit_bus(self)
        self.env.update(PATHWELL_TEST_CONNECT_TO=self.peers.settings["connect_to"],
                        PATHWELL_TEST_CA_FILE=self.peers.settings["ca_file"],
                        PATHWELL_TEST_INSTALLER=INSTALLER, PATHWELL_RECORD_DIR=str(self.record),
                        TMPDIR=str(self.temp), DBUS_SYSTEM_BUS_ADDRESS=self.system_bus.address)
        # The newer release: a package of that version, signed in both forms as release.sh signs one.
        self.newer = self.root / package_name(NEWER)
        debian_package(self.newer, NEWER, os.urandom(200000))
        self.newer_signatures = {form: release_signature(self.newer, NEWER, SECRET_KEY, legacy=form == "legacy")
                                 for form in ("prehashed", "legacy")}

    # --- The site ---

    def feed(self, form="prehashed"):
        folder = Path(FEED) / form
        package = folder / package_name(RUNNING)
        return {"latest": json.loads((folder / "latest.json").read_text()), "package": package,
                "signature": (folder / (package.name + ".minisig")).read_bytes()}

    def announce(self, version=NEWER, url=None, signature=None, form="prehashed", serve=True, hold=None,
                 package=None):
        """latest.json in the shape the feed wrote it, announcing `version` with the package served at its
        address: the newer release, signed for it in `form` (or `package` with `signature`). `hold`: the
        manifest's answer waits behind that gate."""
        manifest = self.feed(form)["latest"]
        manifest["version"] = version
        entry = manifest["platforms"]["linux-x86_64"]
        entry["url"] = url or f"https://{self.site}{package_path(version)}"
        entry["signature"] = signature if signature is not None else b64(self.newer_signatures[form])
        self.peers.route("site", MANIFEST, body=json.dumps(manifest, ensure_ascii=False),
                         content_type="application/json", **({"hold": hold} if hold else {}))
        if serve:
            self.peers.route("site", package_path(version), file=str(package or self.newer))

    def site_requests(self):
        return [target for _, target, _ in self.peers.requests("site")]

    # --- The program ---

    def program(self, argv=None):
        program = Program(self.env, argv)
        self.addCleanup(lambda: program.proc.poll() is None and program.proc.kill())
        return program

    def fails(self, program, command, message, args=None):
        answer = program.call(command, args or {"proxy": ""})
        self.assertEqual((answer["ok"], answer.get("error")), (False, message), answer)

    def check(self, program):
        return program.value("tessera_check_update", {"proxy": ""})

    def sign_in(self, program, remember=False):
        answer = program.value("tessera_login", {"email": "alice@example.com", "password": "correct horse",
                                                 "proxy": "", "remember": remember})
        self.assertEqual(answer["remember"], remember, answer)
        self.assertEqual(program.value("tessera_keys", {"proxy": ""})["total"], 0)

    def wait_for_exit(self, program):
        """The status the program ended with once it handed over, and what it printed meanwhile."""
        status = program.proc.wait(timeout=EVENT_WAIT)
        rest = program.proc.stdout.read()
        program.proc.stdout.close()
        program.proc.stdin.close()
        return status, rest

    def recorded(self):
        """The installer's arguments, its standard input and the package it was given, once it has written
        them."""
        args = self.record / "args"
        wait_until(args.exists, what="the installer")
        return (args.read_text().splitlines(), (self.record / "input").read_text(),
                (self.record / "package").read_bytes())

    # --- Cases ---

    def test_a_release_reaches_the_installer_in_both_signature_forms(self):
        for form, replaced_on_disk in (("prehashed", False), ("legacy", True)):
            with self.subTest(form):
                for leftover in self.record.iterdir():
                    leftover.unlink()
                # latest.json exactly as written: the running version is no update.
                self.peers.route("site", MANIFEST, file=str(Path(FEED) / form / "latest.json"))
                program_path = os.path.realpath(DRIVER)
                if replaced_on_disk:
                    # The installed program is upgraded from outside while it runs: the one to start again
                    # is the one now at its path.
                    program_path = str(self.root / "bin" / "pathwell")
                    Path(program_path).parent.mkdir(exist_ok=True)
                    shutil.copy(DRIVER, program_path)
                program = self.program([program_path])
                if replaced_on_disk:
                    shutil.copy(DRIVER, program_path + ".new")
                    os.replace(program_path + ".new", program_path)
                self.assertEqual(self.check(program), {"currentVersion": RUNNING, "available": False,
                                                       "version": None, "notes": None})
                self.fails(program, "tessera_install_update", NO_UPDATE)

                self.announce(form=form)
                self.assertEqual(self.check(program), {"currentVersion": RUNNING, "available": True,
                                                       "version": NEWER, "notes": NOTES})
                before = self.site_requests()
                program.send("tessera_install_update", {"proxy": ""})
                status, printed = self.wait_for_exit(program)
                self.assertEqual((status, printed), (0, ""))  # ended with 0, without an answer

                args, given, package = self.recorded()
                self.assertEqual(package, self.newer.read_bytes())
                [staging] = list(self.temp.iterdir())
                self.assertEqual(args, [str(program.proc.pid), program_path])
                self.assertEqual(given, str(staging / package_name(NEWER)) + "\n")
                # The download only: the manifest is not asked again.
                self.assertEqual(self.site_requests()[len(before):], [package_path(NEWER)])
                shutil.rmtree(staging)

    def test_what_the_check_refuses_leaves_no_pending_update(self):
        site = f"https://{self.site}"
        good = f"{site}{package_path(NEWER)}"
        feed = self.feed()
        self.peers.route("site", "/downloads/assistant/moved.json", body=json.dumps(feed["latest"]))
        rows = [
            # what, announced version, installer address, answer (a message, or the version announced)
            ("a file named exactly _amd64.deb", NEWER, f"{site}/downloads/assistant/{NEWER}/_amd64.deb", NEWER),
            ("another version's folder", NEWER, f"{site}{package_path(RUNNING)}", SOURCE_REFUSED),
            ("a query, even empty", NEWER, good + "?", SOURCE_REFUSED),
            ("a fragment", NEWER, good + "#x", SOURCE_REFUSED),
            ("user information", NEWER, good.replace("https://", "https://user@"), SOURCE_REFUSED),
            ("http", NEWER, good.replace("https://", "http://"), SOURCE_REFUSED),
            ("port 8443", NEWER, good.replace(self.site, self.site + ":8443"), SOURCE_REFUSED),
            ("a sub-host of the site", NEWER, good.replace(self.site, "downloads." + self.site), SOURCE_REFUSED),
            ("a further folder", NEWER, f"{site}/downloads/assistant/{NEWER}/linux/{package_name(NEWER)}",
             SOURCE_REFUSED),
            ("another kind of package", NEWER, good.replace("_amd64.deb", "_arm64.deb"), SOURCE_REFUSED),
            ("the Windows installer", NEWER, good.replace("_amd64.deb", "_windows_x64_setup.exe"), SOURCE_REFUSED),
            # A version with "_" or a blank is no semantic version: the check itself fails.
            ("a version with _", NEWER + "_1", f"{site}/downloads/assistant/{NEWER}_1/pathwell_amd64.deb",
             CHECK_FAILED),
            ("a redirected manifest", None, None, CHECK_FAILED),
        ]
        program = self.program()
        for what, version, url, answer in rows:
            with self.subTest(what):
                # Each starts from a found update, which a refused check must forget.
                self.announce(serve=False)
                self.assertTrue(self.check(program)["available"])
                if version is None:
                    self.peers.route("site", MANIFEST, status=302,
                                     headers=[["Location", "/downloads/assistant/moved.json"]])
                else:
                    self.announce(version=version, url=url, serve=False)
                if answer == version:
                    self.assertEqual(self.check(program)["version"], version)
                    continue
                self.fails(program, "tessera_check_update", answer)
                self.fails(program, "tessera_install_update", NO_UPDATE)
        self.assertNotIn("/downloads/assistant/moved.json", self.site_requests())
        self.assertFalse([t for t in self.site_requests() if t.endswith(".deb")])  # nothing downloaded
        program.close()

    def test_a_package_that_fails_its_checks_changes_nothing(self):
        other = self.root / "other"
        other.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", str(other / "k.pub"), "-s", str(other / "k.key")],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", str(other / "k.key"), "-m", str(self.newer), "-t", f"pathwell {NEWER}",
                        "-x", str(other / "sig")], check=True, capture_output=True, stdin=subprocess.DEVNULL)
        signed_by_other = (other / "sig").read_bytes()
        # The newer package signed by the right key for an old version: anyone who controls the site's files
        # could announce it as this one.
        signed_for_old = self.root / "old.deb"
        shutil.copy(self.newer, signed_for_old)
        old_signature = release_signature(signed_for_old, "0.0.1", SECRET_KEY)
        released = self.feed()
        own = b64(self.newer_signatures["prehashed"])
        rows = [
            # what, signature text in the manifest, package answer (None: the newer package), message
            ("declared over the limit", own, {"generated": LIMIT + 1}, TOO_LARGE),
            ("chunked over the limit", own, {"generated": LIMIT + 1, "chunked": True}, TOO_LARGE),
            ("exactly the limit is read and then verified", own, {"generated": LIMIT, "chunked": True},
             NOT_VERIFIED),
            ("signed with another key", b64(signed_by_other), None, NOT_VERIFIED),
            ("signed for another version", b64(old_signature), None, NOT_VERIFIED),
            # The release of the running version, exactly as release.sh signed it, announced as the next.
            ("the running release announced as the next", b64(released["signature"]),
             {"file": str(released["package"])}, NOT_VERIFIED),
            ("signature text not Base64", "%%%", None, "更新签名格式无效"),
            ("signature text not UTF-8", b64(b"\xff\xfe untrusted"), None, "更新签名格式无效"),
            ("not a signature file", b64("untrusted comment: nothing else\n"), None, "更新签名无效"),
        ]
        program = self.program()
        self.sign_in(program)
        for what, signature, package, message in rows:
            with self.subTest(what):
                self.announce(signature=signature)
                if package:
                    self.peers.route("site", package_path(NEWER), **package)
                self.check(program)
                self.fails(program, "tessera_install_update", message)
        # The update stays for another attempt, which meets the same refusal.
        self.fails(program, "tessera_install_update", rows[-1][-1])
        self.assertFalse(self.record.joinpath("args").exists())  # nothing was handed over
        # Still signed in with the same session: nothing was reset.
        self.assertEqual(program.value("tessera_keys", {"proxy": ""})["total"], 0)
        self.assertFalse(list(self.temp.iterdir()))
        self.assertFalse(self.record.joinpath("args").exists())
        program.close()

    def test_one_update_operation_at_a_time(self):
        program = self.program()
        self.announce(hold="manifest")
        checking = program.send("tessera_check_update", {"proxy": ""})
        self.peers.wait("manifest")
        self.fails(program, "tessera_check_update", BUSY)
        self.fails(program, "tessera_install_update", BUSY)
        self.peers.command("open", "manifest")
        self.assertEqual(program.answer(checking)["value"]["version"], NEWER)

        self.peers.route("site", package_path(NEWER), status=404, hold="package")
        installing = program.send("tessera_install_update", {"proxy": ""})
        self.peers.wait("package")
        self.fails(program, "tessera_check_update", BUSY)
        self.fails(program, "tessera_install_update", BUSY)
        self.peers.command("open", "package")
        self.assertEqual(program.answer(installing)["error"], "更新包下载失败（HTTP 404），当前版本仍可使用")
        # Both locks given back: the next check runs.
        self.assertTrue(self.check(program)["available"])
        program.close()

    def test_no_installation_while_a_sign_in_is_renewed(self):
        program = self.program()
        self.sign_in(program)
        self.announce()
        self.assertTrue(self.check(program)["available"])
        self.peers.command("hold_account", {"path": "/api/v1/auth/refresh", "gate": "refresh"})
        self.peers.command("expire_access_tokens")
        renewing = program.send("tessera_account", {"proxy": ""})
        self.peers.wait("refresh")
        self.fails(program, "tessera_install_update", REFRESHING)
        self.peers.command("open", "refresh")
        self.assertEqual(program.answer(renewing)["value"]["email"], "alice@example.com")
        # The refusal took nothing: the update and the session are as they were.
        self.assertEqual(program.value("tessera_keys", {"proxy": ""})["total"], 0)
        self.assertFalse([t for t in self.site_requests() if t.endswith(".deb")])
        program.close()

    def test_a_release_without_a_build_for_this_platform_is_no_update(self):
        program = self.program()
        self.announce()
        self.assertTrue(self.check(program)["available"])
        manifest = self.feed()["latest"]
        manifest["version"] = NEWER
        manifest["platforms"] = {"windows-x86_64": manifest["platforms"]["linux-x86_64"]}
        self.peers.route("site", MANIFEST, body=json.dumps(manifest, ensure_ascii=False))
        self.assertEqual(self.check(program), {"currentVersion": RUNNING, "available": False, "version": None,
                                               "notes": None})
        self.fails(program, "tessera_install_update", NO_UPDATE)
        program.close()

    def test_without_packagekit_nothing_happens_and_the_sign_in_stays(self):
        empty = PrivateBus()
        self.addCleanup(empty.stop)
        for what, address in (("a system bus without PackageKit", empty.address),
                              ("no system bus", "unix:path=/nonexistent/pathwell-no-bus")):
            with self.subTest(what):
                self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
                program = self.program()
                self.sign_in(program)
                self.announce()
                self.assertTrue(self.check(program)["available"])
                self.fails(program, "tessera_install_update", INSTALL_FAILED)
                # Still signed in with the same session; nothing downloaded, written or handed over; the
                # update stays for when PackageKit is there.
                self.assertEqual(program.value("tessera_keys", {"proxy": ""})["total"], 0)
                self.assertEqual(program.value("tessera_account", {"proxy": ""})["email"], "alice@example.com")
                self.assertFalse([t for t in self.site_requests() if t.endswith(".deb")])
                self.assertFalse(list(self.temp.iterdir()))
                self.assertFalse(self.record.joinpath("args").exists())
                self.fails(program, "tessera_install_update", INSTALL_FAILED)
                program.close()

    def test_after_a_failed_installer_start_the_session_stays_reset_and_the_update_stays(self):
        self.env["PATHWELL_TEST_INSTALLER"] = str(self.root / "no-such-installer")
        # The keyring of the suite's D-Bus session, so that the sign-in can be remembered.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        program = self.program()
        self.sign_in(program, remember=True)
        self.announce()
        self.assertTrue(self.check(program)["available"])
        self.fails(program, "tessera_install_update", INSTALL_FAILED)
        # The session's access ended before the hand-over was tried, and stays ended.
        self.fails(program, "tessera_keys", SIGNED_OUT)
        self.fails(program, "tessera_account", SIGNED_OUT)
        # The update is kept: a second attempt downloads again, without a new check.
        self.fails(program, "tessera_install_update", INSTALL_FAILED)
        self.assertEqual(self.site_requests(), [MANIFEST, package_path(NEWER), package_path(NEWER)])
        self.assertFalse(list(self.temp.iterdir()))  # no package left behind
        # The remembered sign-in was left alone: a resume brings the account back.
        resumed = program.value("tessera_resume", {"proxy": None})
        self.assertEqual((resumed["user"]["email"], resumed["remembered"]), ("alice@example.com", True), resumed)
        self.assertEqual(program.value("tessera_keys", {"proxy": ""})["total"], 0)
        program.close()


if __name__ == "__main__":
    unittest.main()
