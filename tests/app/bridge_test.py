"""Command bridge through bridge-driver: the real dispatcher, argument decoding, origin guard and opener."""

import json
import tempfile
import unittest
from pathlib import Path

from pysupport.events import adopt_orphans, wait_for_no_children
from pysupport.road import DRIVER, MAIN_URL, call_line, isolated_env, run_driver

WEB_WINDOW = "commerce-0f8fad5b-d9cb-469f-a165-70867728950e"

WINDOW_NOT_ALLOWED = "此窗口没有本机权限"
ORIGIN_UNREADABLE = "无法核对窗口来源"
PAGE_NOT_ALLOWED = "此页面没有本机权限"

T, OT, I, OB = "text", "optional text", "integer", "optional boolean"

# Every command with its arguments in the order the bridge reads them.
COMMANDS = {
    "tessera_status": [],
    "tessera_restore": [("force", OB)],
    "tessera_open": [("kind", T)],
    "tessera_launch_cli": [],
    "tessera_runtime": [],
    "tessera_resume": [("proxy", OT)],
    "tessera_login": [("email", T), ("password", T), ("proxy", T), ("remember", OB)],
    "tessera_login_2fa": [("code", T), ("proxy", T), ("remember", OB)],
    "tessera_logout": [],
    "tessera_account": [("proxy", T)],
    "tessera_keys": [("proxy", T)],
    "tessera_groups": [("proxy", T)],
    "tessera_create_key": [("groupId", I), ("proxy", T)],
    "tessera_models": [("keyId", I), ("proxy", T)],
    "tessera_redeem": [("code", T), ("proxy", T)],
    "tessera_apply": [("keyId", I), ("proxy", T), ("force", OB), ("auto", OB)],
    "tessera_diagnose": [("proxy", T)],
    "tessera_launch": [],
    "tessera_install": [("proxy", T)],
    "tessera_check_update": [("proxy", T)],
    "tessera_install_update": [("proxy", T)],
    "tessera_commerce": [("kind", T), ("proxy", T)],
}

VALID = {T: "x", OT: "x", I: 7, OB: True}
# Raw JSON texts of values each kind refuses, with the word the refusal uses for what it received.
WRONG = {
    T: [("7", "整数"), ("7.5", "带小数或指数的数字"), ("null", "null"), ("true", "布尔值"), ("[]", "数组"),
        ("{}", "对象")],
    OT: [("5", "整数"), ("false", "布尔值"), ('["x"]', "数组")],
    I: [('"7"', "字符串"), ("7.0", "带小数或指数的数字"), ("1e3", "带小数或指数的数字"),
        ("-2E1", "带小数或指数的数字"), ("5.5", "带小数或指数的数字"),
        ("9223372036854775808", "超出范围的整数"), ("-9223372036854775809", "超出范围的整数"),
        ("18446744073709551616", "超出范围的整数"), ("null", "null"), ("true", "布尔值"), ("{}", "对象")],
    OB: [('"true"', "字符串"), ("0", "整数"), ("1", "整数"), ("{}", "对象")],
}
EXPECTED_NAME = {T: "文本", OT: "文本或null", I: "整数", OB: "布尔值或null"}


def missing(command, key):
    return f"命令 {command} 缺少参数 {key}"


def wrong_type_prefix(command, key, kind):
    return f"命令 {command} 的参数 {key} 类型不正确：需要{EXPECTED_NAME[kind]}，收到"


def args_json(pairs):
    return "{" + ", ".join(f"{json.dumps(k)}: {v}" for k, v in pairs) + "}"


def valid_args(command):
    return [(k, json.dumps(VALID[kind])) for k, kind in COMMANDS[command]]


@unittest.skipUnless(DRIVER, "BRIDGE_DRIVER is not set")
class ArgumentDecodingTest(unittest.TestCase):
    """Arguments are decoded strictly, in table order, before the guard: calls come from the web window,
    so a call whose arguments are accepted gets the guard's message and no body ever runs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.env = isolated_env(cls.tmp.name)
        cls.cases = []  # (line, expectation, description)

        def add(command, args, expect, what):
            cls.cases.append((call_line(command, args, window=WEB_WINDOW), expect, f"{command}: {what}"))

        for command, spec in COMMANDS.items():
            full = valid_args(command)
            add(command, args_json(full), ("failure", WINDOW_NOT_ALLOWED), "valid arguments")
            add(command, args_json(full + [("extra", "1"), ("Proxy", "5"), ("KEYID", '"x"')]),
                ("failure", WINDOW_NOT_ALLOWED), "extra keys are ignored")
            required = [k for k, kind in spec if kind in (T, I)]
            if not required:
                add(command, "{}", ("failure", WINDOW_NOT_ALLOWED), "empty object")
                add(command, None, ("failure", WINDOW_NOT_ALLOWED), "no args key")
            else:
                add(command, "{}", ("refusal", missing(command, required[0])), "empty object")
                add(command, None, ("refusal", missing(command, required[0])), "no args key")
            for key, kind in spec:
                rest = [(k, v) for k, v in full if k != key]
                if kind in (T, I):
                    add(command, args_json(rest), ("refusal", missing(command, key)), f"{key} missing")
                else:
                    add(command, args_json(rest), ("failure", WINDOW_NOT_ALLOWED), f"{key} absent")
                    add(command, args_json([(k, "null" if k == key else v) for k, v in full]),
                        ("failure", WINDOW_NOT_ALLOWED), f"{key} null")
                for raw, received in WRONG[kind]:
                    bad = [(k, raw if k == key else v) for k, v in full]
                    prefix = wrong_type_prefix(command, key, kind)
                    add(command, args_json(bad), ("refusal-prefix", prefix, prefix + received), f"{key}={raw}")
            add(command, "[]", ("refusal", f"命令 {command} 的参数必须是JSON对象"), "array arguments")
            add(command, '"x"', ("refusal", f"命令 {command} 的参数必须是JSON对象"), "text arguments")

        # With several faults the first argument in table order is named.
        add("tessera_apply", '{"auto": "no", "force": 3, "proxy": 1}',
            ("refusal", missing("tessera_apply", "keyId")), "first fault in table order")
        add("tessera_apply", '{"keyId": 1.5, "proxy": 1}',
            ("refusal-prefix", wrong_type_prefix("tessera_apply", "keyId", I), None), "first fault in table order")
        add("tessera_login", '{"email": "a", "password": 1, "proxy": null}',
            ("refusal-prefix", wrong_type_prefix("tessera_login", "password", T), None), "first fault in table order")
        # The integer range ends are integers.
        for raw in ("9223372036854775807", "-9223372036854775808", "-5", "0", "-0"):
            add("tessera_apply", '{"keyId": %s, "proxy": ""}' % raw, ("failure", WINDOW_NOT_ALLOWED), f"keyId {raw}")
            add("tessera_create_key", '{"groupId": %s, "proxy": ""}' % raw, ("failure", WINDOW_NOT_ALLOWED),
                f"groupId {raw}")
        cls.answers = run_driver([c[0] for c in cls.cases], env=cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_call_answered_once(self):
        self.assertEqual(sorted(self.answers), list(range(len(self.cases))))

    def test_answers(self):
        for seq, (line, expect, what) in enumerate(self.cases):
            with self.subTest(what, line=line):
                got = self.answers[seq]
                self.assertFalse(got["ok"])
                if expect[0] == "failure":
                    self.assertNotIn("refusal", got)
                    self.assertEqual(got["error"], expect[1])
                elif expect[0] == "refusal":
                    self.assertTrue(got.get("refusal"))
                    self.assertEqual(got["error"], expect[1])
                else:
                    self.assertTrue(got.get("refusal"))
                    self.assertTrue(got["error"].startswith(expect[1]), got["error"])
                    if expect[2] is not None:
                        self.assertEqual(got["error"], expect[2])


@unittest.skipUnless(DRIVER, "BRIDGE_DRIVER is not set")
class NamesAndGuardTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = isolated_env(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_unknown_names_are_refused_by_the_shell(self):
        names = ["tessera_Status", "TESSERA_STATUS", "tessera_status ", " tessera_status", "tessera_nope",
                 "status", "", "tessera_open\u0000"]
        answers = run_driver([call_line(n, "{}") for n in names], env=self.env)
        for i, name in enumerate(names):
            with self.subTest(name=name):
                self.assertEqual(answers[i], {"seq": i, "ok": False, "error": f"未找到命令 {name}", "refusal": True})

    def test_malformed_lines_are_refused(self):
        lines = ["not json", "[1,2]", '{"window": "main"}', '{"command": 5}']
        answers = run_driver(lines, env=self.env)
        for i in range(len(lines)):
            self.assertEqual(answers[i]["error"], "命令请求格式不正确")
            self.assertTrue(answers[i]["refusal"])

    def test_origin_guard(self):
        # tessera_restore has no body in this version beyond the guard, so a passing guard shows as the
        # command's own answer and never as one of the guard's messages.
        cases = [
            ("main", MAIN_URL, None),
            ("main", "pathwell://localhost/", None),
            ("main", "pathwell://localhost:8080/x/y?q=1#frag", None),
            ("main", "pathwell://user:pw@localhost/", None),
            ("main", "PATHWELL://localhost/", None),
            ("main", "pathwell://LOCALHOST/", PAGE_NOT_ALLOWED),
            ("main", "pathwell://localhost.evil.example/", PAGE_NOT_ALLOWED),
            ("main", "pathwell://other/", PAGE_NOT_ALLOWED),
            ("main", "http://pathwell.localhost/", PAGE_NOT_ALLOWED),
            ("main", "http://localhost/", PAGE_NOT_ALLOWED),
            ("main", "https://evil.example/", PAGE_NOT_ALLOWED),
            ("main", "about:blank", PAGE_NOT_ALLOWED),
            ("main", "pathwell:/index.html", PAGE_NOT_ALLOWED),
            ("main", None, ORIGIN_UNREADABLE),
            ("main", "", ORIGIN_UNREADABLE),
            ("main", "no address", ORIGIN_UNREADABLE),
            ("Main", MAIN_URL, WINDOW_NOT_ALLOWED),
            ("main ", MAIN_URL, WINDOW_NOT_ALLOWED),
            (WEB_WINDOW, MAIN_URL, WINDOW_NOT_ALLOWED),
            (WEB_WINDOW, None, WINDOW_NOT_ALLOWED),
            ("", MAIN_URL, WINDOW_NOT_ALLOWED),
        ]
        lines = [call_line("tessera_restore", "{}", window=w, url=u) for w, u, _ in cases]
        answers = run_driver(lines, env=self.env)
        for i, (window, url, expected) in enumerate(cases):
            with self.subTest(window=window, url=url):
                got = answers[i]
                self.assertFalse(got["ok"])
                self.assertNotIn("refusal", got)
                if expected is None:
                    self.assertNotIn(got["error"], (WINDOW_NOT_ALLOWED, ORIGIN_UNREADABLE, PAGE_NOT_ALLOWED))
                else:
                    self.assertEqual(got["error"], expected)

    def test_argument_error_comes_before_the_guard(self):
        answers = run_driver([
            call_line("tessera_account", "{}", window=WEB_WINDOW, url="https://evil.example/"),
            call_line("tessera_account", '{"proxy": ""}', window="main", url="https://evil.example/"),
        ], env=self.env)
        self.assertEqual(answers[0]["error"], missing("tessera_account", "proxy"))
        self.assertEqual(answers[1]["error"], PAGE_NOT_ALLOWED)


@unittest.skipUnless(DRIVER, "BRIDGE_DRIVER is not set")
class OpenTest(unittest.TestCase):
    """tessera_open through GIO's default-handler launch, with a recording browser in a private XDG home."""

    ADDRESSES = {
        "register": "https://api.kovo.example/register",
        "keys": "https://api.kovo.example/keys",
        "account": "https://api.kovo.example/dashboard",
        "shop": "https://shop.kovo.example/",
        "download": "https://developers.openai.com/codex/app/",
        "source": "https://github.com/kovo-example/pathwell",
    }

    def setUp(self):
        # The browsers GIO starts come back to this process once bridge-driver has ended.
        adopt_orphans()
        self.tmp = tempfile.TemporaryDirectory()
        root = Path(self.tmp.name)
        self.env = isolated_env(root)
        self.record = root / "opened.txt"
        recorder = root / "record-browser.sh"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.record}"\n')
        recorder.chmod(0o755)
        apps = root / "data" / "applications"
        apps.mkdir(parents=True)
        (apps / "recording-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recording browser\n"
            f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        (root / "config" / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n"
            "x-scheme-handler/http=recording-browser.desktop\n")

    def tearDown(self):
        self.tmp.cleanup()

    def opened(self):
        """The addresses the browsers were given, once every browser that was started has ended."""
        wait_for_no_children("the browsers")
        return self.record.read_text().splitlines() if self.record.exists() else []

    def test_every_kind_opens_its_address(self):
        kinds = list(self.ADDRESSES)
        answers = run_driver([call_line("tessera_open", json.dumps({"kind": k})) for k in kinds], env=self.env)
        for i, kind in enumerate(kinds):
            self.assertEqual(answers[i], {"seq": i, "ok": True, "value": None}, kind)
        self.assertEqual(sorted(self.opened()), sorted(self.ADDRESSES.values()))

    def test_refused_calls_open_nothing(self):
        cases = [
            (call_line("tessera_open", '{"kind": "Shop"}'), "未知网站入口"),
            (call_line("tessera_open", '{"kind": " shop"}'), "未知网站入口"),
            (call_line("tessera_open", '{"kind": "shop "}'), "未知网站入口"),
            (call_line("tessera_open", '{"kind": ""}'), "未知网站入口"),
            (call_line("tessera_open", '{"kind": "home"}'), "未知网站入口"),
            (call_line("tessera_open", '{"kind": "shop"}', window=WEB_WINDOW), WINDOW_NOT_ALLOWED),
            (call_line("tessera_open", '{"kind": "shop"}', url="https://shop.kovo.example/"), PAGE_NOT_ALLOWED),
            (call_line("tessera_open", "{}"), missing("tessera_open", "kind")),
        ]
        answers = run_driver([c[0] for c in cases], env=self.env)
        for i, (_, message) in enumerate(cases):
            self.assertFalse(answers[i]["ok"])
            self.assertEqual(answers[i]["error"], message)
        self.assertEqual(self.opened(), [])

    def test_no_browser_gives_the_fixed_message(self):
        (Path(self.tmp.name) / "config" / "mimeapps.list").unlink()
        (Path(self.tmp.name) / "data" / "applications" / "recording-browser.desktop").unlink()
        answers = run_driver([call_line("tessera_open", '{"kind": "shop"}')], env=self.env)
        self.assertEqual(answers[0], {"seq": 0, "ok": False, "error": "无法打开浏览器，请手动访问网站"})

    def test_browser_that_cannot_start_gives_the_fixed_message(self):
        (Path(self.tmp.name) / "record-browser.sh").unlink()
        answers = run_driver([call_line("tessera_open", '{"kind": "keys"}')], env=self.env)
        self.assertEqual(answers[0]["error"], "无法打开浏览器，请手动访问网站")


if __name__ == "__main__":
    unittest.main()
