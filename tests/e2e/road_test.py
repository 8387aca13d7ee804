"""The whole program as a user meets it: the real window driven through WebKitWebDriver, the fake relay on
loopback, a real unlocked keyring in the private D-Bus session, and a home that already holds a hand-edited
Codex configuration. Sign in with a second factor, the automatic configuration of Codex, the restore, the
remembered sign-in resumed when the program starts again, and the sign-out that forgets it.

Runs inside `xvfb-run -a dbus-run-session`; every process the test starts is ended by its id."""

import json
import os
import unittest
from pathlib import Path

from pysupport import harness
from pysupport.harness import PATHWELL, Keyring, wait_until
from pysupport.road import FAKE_RELAY, FakeRelay

EMAIL = "carol@example.com"
PASSWORD = "battery staple"
CODE = "246810"

ORIGINAL_CONFIG = b"""# Codex, set up by hand. Keep this note.
model = "gpt-5.1"  # the one I like
approval_policy = "on-request"

[tui]
notifications = true
"""
ORIGINAL_AUTH = b'{\n  "OPENAI_API_KEY": null,\n  "tokens": {"id_token": "chatgpt-id", "access_token": "chatgpt-access"}\n}\n'

AUTO_CONFIGURED = ("已自动为你配置 Codex（含生图），Codex 改用云栈密钥登录，原配置和原登录已备份。"
                   "请完全退出 Codex 后重新打开，并新建对话。")
RESTORE_QUESTION = "恢复助手首次配置前的Codex配置和原来的ChatGPT登录？"
RESTORED = "已恢复配置前的状态。"
SIGNED_OUT = ("已退出助手，已保存的登录记录已清除。商城与社区窗口已关闭，登录会话已清理。"
              "本机Codex配置可在开始使用页面恢复。")

# What the page shows, read in one go.
VIEW = """
const text = (css) => { const e = document.querySelector(css); return e ? e.textContent : null; };
const user = document.querySelector('.ts-user');
return {
  hero: text('.ts-hero h1'),
  busy: document.querySelector('.ts-busy') !== null,
  user: user ? {label: user.getAttribute('aria-label'), text: user.textContent, disabled: user.disabled} : null,
  dialog: text('#ts-login-title'),
  warning: text('.ts-modal .ts-warning'),
  notice: text('.ts-notice span'),
  noticeError: document.querySelector('.ts-notice.error') !== null,
  resumeNotice: text('.ts-resume-notice p'),
  doneSteps: Array.from(document.querySelectorAll('.ts-step.done strong')).map((e) => e.textContent),
  keys: Array.from(document.querySelectorAll('select[aria-label="个人密钥"] option')).map((o) => o.textContent),
  selectedKey: document.querySelector('select[aria-label="个人密钥"]')?.value ?? null,
  restoreEnabled: document.querySelector('.ts-restore')?.disabled === false,
};
"""

# The sign-in dialog's fields: their values, null for a field not shown.
FIELDS = """
const value = (label) => document.querySelector(`.ts-modal input[aria-label="${label}"]`)?.value ?? null;
return {email: value('登录邮箱'), password: value('登录密码'), code: value('动态验证码')};
"""


@unittest.skipUnless(PATHWELL and FAKE_RELAY, "PATHWELL_BINARY or FAKE_RELAY is not set")
class UserRoad(unittest.TestCase):
    def setUp(self):
        self.home = harness.PrivateHome()
        self.addCleanup(self.home.cleanup)
        self.codex = Path(self.home.env["HOME"]) / ".codex"
        self.codex.mkdir(mode=0o700)
        (self.codex / "config.toml").write_bytes(ORIGINAL_CONFIG)
        (self.codex / "config.toml").chmod(0o644)
        (self.codex / "auth.json").write_bytes(ORIGINAL_AUTH)
        (self.codex / "auth.json").chmod(0o600)

        self.keyring = Keyring(self.home.env)
        self.addCleanup(self.keyring.stop)
        self.keyring.wait_ready()
        self.relay = FakeRelay(["gpt-5.5"])  # a model Codex's catalogue knows
        self.addCleanup(lambda: self.relay.proc.poll() is None and self.relay.finish())
        self.home.env.update(PATHWELL_TEST_CONNECT_TO=self.relay.settings["connect_to"],
                             PATHWELL_TEST_CA_FILE=self.relay.settings["ca_file"])
        self.driver = harness.WebDriver(self.home.env)
        self.addCleanup(self.driver.stop)

    def view(self):
        return self.driver.execute(VIEW)

    def settled(self, what, predicate=lambda v: True):
        """The view once the page is idle and `predicate` holds for it."""
        def check():
            v = self.view()
            return v if v["hero"] and not v["busy"] and predicate(v) else None
        return wait_until(check, what=what)

    def start_program(self):
        self.driver.start(PATHWELL)
        self.program = self.program_pid()

    def program_pid(self):
        """The `pathwell` the driver started (it runs in the driver's process group)."""
        group = self.driver.server.pid
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.getpgid(int(entry.name)) == group and os.readlink(entry / "exe") == os.path.realpath(PATHWELL):
                    return int(entry.name)
            except OSError:
                continue
        raise AssertionError("the driver's session has no pathwell")

    def restart_program(self):
        """Ends the session and starts the program again once the first has wholly ended. Its executable's
        link goes before its last thread, which still holds the instance lock and the socket (seen as tens of
        milliseconds, more on a busy machine); a start in between would hand itself over to the ending
        instance. The entry in /proc goes only when the driver has reaped the program, after every thread."""
        self.driver.end_session()
        wait_until(lambda: not Path(f"/proc/{self.program}").exists(), what="the program to end")
        self.start_program()

    def files(self):
        return {name: (self.codex / name).read_bytes() for name in ("config.toml", "auth.json")}

    def test_sign_in_configure_restore_resume_sign_out(self):
        self.start_program()

        # The page's own script ran: the home screen is drawn, nobody is remembered yet.
        view = self.settled("the home screen")
        self.assertEqual(view["hero"], "下一站，让创造发生。")
        self.assertEqual(view["user"]["text"], "登录账号")
        self.assertIsNone(view["resumeNotice"])
        self.assertEqual(view["keys"], ["登录后选择可用密钥"])

        # Sign in: e-mail and password, then the six-digit code the account asks for.
        self.driver.click(".ts-user")
        self.assertEqual(self.settled("the sign-in dialog", lambda v: v["dialog"])["dialog"], "欢迎回到青禾云栈")
        self.assertTrue(self.driver.execute("return document.querySelector('input[aria-label=\"记住登录\"]').checked"))
        self.driver.type('input[aria-label="登录邮箱"]', EMAIL)
        self.driver.type('input[aria-label="登录密码"]', PASSWORD)
        self.driver.click('.ts-modal form button[type="submit"]')
        self.settled("the second-factor step", lambda v: v["dialog"] == "验证你的身份")
        # A mistyped code: the relay's refusal shows in the dialog, which waits for the next try.
        self.driver.type('input[aria-label="动态验证码"]', "135799")
        self.driver.click('.ts-modal form button[type="submit"]')
        view = self.settled("the refused code", lambda v: v["warning"])
        self.assertEqual(view["warning"], "账号密码或验证码不正确，请核对后重试")
        self.assertEqual(view["dialog"], "验证你的身份")
        self.assertEqual(self.driver.execute(
            "return document.querySelector('input[aria-label=\"动态验证码\"]').value"), "")
        # The pending sign-in runs out at the relay before the right code comes: the dialog asks for the
        # password again, the e-mail kept, and the password leads to the second factor once more.
        self.relay.command("expire_second_factor_sessions")
        self.driver.type('input[aria-label="动态验证码"]', CODE)
        self.driver.click('.ts-modal form button[type="submit"]')
        view = self.settled("the password asked again", lambda v: v["warning"] == "请重新输入账号密码")
        self.assertEqual(view["dialog"], "欢迎回到青禾云栈")
        self.assertEqual(self.driver.execute(FIELDS), {"email": EMAIL, "password": "", "code": None})
        self.driver.type('input[aria-label="登录密码"]', PASSWORD)
        self.driver.click('.ts-modal form button[type="submit"]')
        self.settled("the second-factor step again", lambda v: v["dialog"] == "验证你的身份")
        self.driver.type('input[aria-label="动态验证码"]', CODE)
        self.driver.click('.ts-modal form button[type="submit"]')

        # Signed in, and Codex configured with a key of the preferred group created for the purpose.
        view = self.settled("the signed-in account", lambda v: v["notice"] and v["user"]["label"] == "退出登录")
        self.assertIsNone(view["dialog"])
        self.assertEqual(view["user"]["text"], "Ccarol")
        self.assertEqual((view["notice"], view["noticeError"]), (AUTO_CONFIGURED, False))
        self.assertEqual(view["doneSteps"], ["登录云栈账号", "配置并出发"])
        self.assertEqual(view["keys"], ["登录后选择可用密钥", "青禾云栈助手 · 云栈公开"])
        self.assertNotEqual(view["selectedKey"], "0")
        self.assertTrue(view["restoreEnabled"])

        config = (self.codex / "config.toml").read_text()
        auth = json.loads((self.codex / "auth.json").read_text())
        self.assertEqual(list(auth), ["auth_mode", "OPENAI_API_KEY"])
        self.assertEqual(auth["auth_mode"], "apikey")
        key_text = auth["OPENAI_API_KEY"]
        self.assertTrue(key_text)
        self.assertTrue(config.startswith("# Codex, set up by hand. Keep this note.\n"), config)
        self.assertIn('approval_policy = "on-request"\n', config)
        self.assertIn("[tui]\nnotifications = true\n", config)
        self.assertIn('model_provider = "kovo"', config)
        self.assertIn(f'experimental_bearer_token = "{key_text}"', config)
        self.assertEqual((self.codex / "auth.json").stat().st_mode & 0o777, 0o600)
        self.assertEqual((self.codex / "config.toml").stat().st_mode & 0o777, 0o600)  # holds the key now
        # The key reaches Codex's files only, never the page.
        self.assertNotIn(key_text, self.driver.execute("return document.documentElement.outerHTML"))

        # Restore from the interface: asked first, then the very bytes the user had.
        self.driver.click(".ts-restore")
        self.assertEqual(self.driver.alert_text(), RESTORE_QUESTION)
        self.driver.accept_alert()
        view = self.settled("the restore", lambda v: v["notice"] == RESTORED)
        self.assertFalse(view["restoreEnabled"])
        self.assertEqual(view["doneSteps"], ["登录云栈账号"])
        self.assertEqual(self.files(), {"config.toml": ORIGINAL_CONFIG, "auth.json": ORIGINAL_AUTH})
        self.assertEqual((self.codex / "config.toml").stat().st_mode & 0o777, 0o644)  # the user's own mode back

        # Started again: the remembered sign-in comes back by itself, and Codex is not configured a second time.
        self.restart_program()
        view = self.settled("the resumed sign-in", lambda v: v["user"]["label"] == "退出登录")
        self.assertEqual(view["user"]["text"], "Ccarol")
        self.assertIsNone(view["resumeNotice"])
        self.assertIsNone(view["notice"])
        self.assertEqual(view["keys"], ["登录后选择可用密钥", "青禾云栈助手 · 云栈公开"])
        self.assertEqual(self.files(), {"config.toml": ORIGINAL_CONFIG, "auth.json": ORIGINAL_AUTH})

        # Sign out; the next start finds nothing remembered.
        self.driver.click(".ts-user")
        view = self.settled("the sign-out", lambda v: v["notice"] == SIGNED_OUT)
        self.assertEqual(view["user"]["text"], "登录账号")
        self.restart_program()
        view = self.settled("the home screen after the sign-out")
        self.assertEqual(view["user"]["text"], "登录账号")
        self.assertIsNone(view["resumeNotice"])
        self.driver.end_session()

        seen = self.relay.finish()
        targets = [t for _, t in seen["requests"]]
        self.assertEqual(targets[:5], ["/api/v1/auth/login", "/api/v1/auth/login/2fa", "/api/v1/auth/login/2fa",
                                       "/api/v1/auth/login", "/api/v1/auth/login/2fa"])
        self.assertEqual(targets.count("/api/v1/keys"), 1)  # one key created, on the first sign-in only
        self.assertEqual(targets.count("/api/v1/auth/refresh"), 1)  # the resume at the second start
        self.assertEqual(targets[-1], "/api/v1/auth/logout")
        self.assertEqual(seen["live_refresh"], [])  # the sign-out revoked the rotated refresh token


if __name__ == "__main__":
    unittest.main()
