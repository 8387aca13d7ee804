"""tessera_runtime, tessera_launch and tessera_launch_cli through bridge-driver: the real dispatcher, a
private HOME with an installed tool, recording terminal emulators in PATH and desktop entries in a private
XDG data folder."""

import json
import os
import tempfile
import unittest
from pathlib import Path

from pysupport.events import adopt_orphans, wait_for_no_children, wait_until
from pysupport.road import DRIVER, call_line, isolated_env, run_driver

RELEASE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
PROMPT = "Codex 已退出，按回车关闭窗口"
SCRIPT = "\"$1\"; echo; printf '%s' '" + PROMPT + "'; read -r _"


def write_exe(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


@unittest.skipUnless(DRIVER, "BRIDGE_DRIVER is not set")
class CodexLaunchTest(unittest.TestCase):
    def setUp(self):
        # What the launches start comes back to this process once bridge-driver has ended.
        adopt_orphans()
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.env = isolated_env(self.root)
        self.bin = self.root / "bin"
        self.bin.mkdir()
        self.rec = self.root / "rec"
        self.rec.mkdir()
        self.env["PATH"] = str(self.bin)
        self.env["REC"] = str(self.rec)

    def tearDown(self):
        self.tmp.cleanup()

    def use_home(self, name):
        home = self.root / name
        home.mkdir(exist_ok=True)
        self.env["HOME"] = str(home)
        return home

    def install_tool(self, home, record=None):
        codex = home / ".kovo-assistant" / "codex"
        exe = codex / "releases" / RELEASE_ID / "bin" / "codex"
        write_exe(exe, '#!/bin/sh\nprintf "%s\\n" "$0" > "$REC/codex.part"; /bin/mv "$REC/codex.part" "$REC/codex.ran"\n')
        (codex / "current.json").write_text(record or json.dumps({"id": RELEASE_ID, "version": "rust-v0.162.1"}))
        return exe

    def terminal(self, name):
        """A terminal emulator that records its arguments (NUL-separated) and runs the command after its own
        flags with no input, the console's output going to a file. Each record is written under another name
        and renamed into place whole."""
        write_exe(self.bin / name, """#!/bin/sh
exec >/dev/null 2>&1
printf '%s\\0' "$0" "$@" > "$REC/terminal.part"
/bin/mv "$REC/terminal.part" "$REC/terminal.args"
while [ "$#" -gt 0 ] && [ "$1" != /bin/sh ]; do shift; done
"$@" < /dev/null > "$REC/console.part" 2>&1
/bin/mv "$REC/console.part" "$REC/console.out"
""")

    def waited(self, name):
        """The record once it is in place (the stand-ins rename it there whole)."""
        path = self.rec / name
        wait_until(path.exists, what=name)
        return path.read_bytes()

    def call(self, command):
        return run_driver([call_line(command, "{}")], env=self.env)[0]

    def test_runtime_reports_what_is_installed(self):
        home = self.use_home("home-a")
        self.assertEqual(self.call("tessera_runtime"),
                         {"seq": 0, "ok": True,
                          "value": {"platform": "linux", "desktopInstalled": False, "cliInstalled": False}})
        exe = self.install_tool(home)
        apps = self.root / "data" / "applications"
        apps.mkdir(parents=True)
        write_exe(self.bin / "codex-desktop", "#!/bin/sh\n")
        (apps / "OpenAI.Codex.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Codex\nExec={self.bin / 'codex-desktop'}\n")
        value = self.call("tessera_runtime")["value"]
        self.assertEqual(list(value), ["platform", "desktopInstalled", "cliInstalled"])
        self.assertEqual(value, {"platform": "linux", "desktopInstalled": True, "cliInstalled": True})
        # A record naming a release whose tool is missing, and a record that is no JSON.
        exe.unlink()
        self.assertFalse(self.call("tessera_runtime")["value"]["cliInstalled"])
        self.install_tool(home, record="{not json")
        self.assertFalse(self.call("tessera_runtime")["value"]["cliInstalled"])

    def test_launch_cli_runs_the_tool_in_a_terminal(self):
        # The path holds an apostrophe, spaces and shell syntax: it is passed as an argument, never as code.
        home = self.use_home("it's a $(touch pwned) `touch pwned2` home")
        exe = self.install_tool(home)
        self.terminal("x-terminal-emulator")
        self.assertEqual(self.call("tessera_launch_cli"), {"seq": 0, "ok": True, "value": None})
        args = self.waited("terminal.args").split(b"\0")[:-1]
        self.assertEqual([a.decode() for a in args],
                         [str(self.bin / "x-terminal-emulator"), "-e", "/bin/sh", "-c", SCRIPT, "sh", str(exe)])
        self.assertEqual(self.waited("codex.ran").decode(), f"{exe}\n")
        self.assertEqual(self.waited("console.out").decode(), "\n" + PROMPT)
        self.assertFalse(list(self.root.rglob("pwned*")))

    def test_other_terminals_get_their_own_flags(self):
        exe = self.install_tool(self.use_home("home"))
        for name, flags in [("gnome-terminal", ["--"]), ("xfce4-terminal", ["-x"]), ("kitty", []),
                            ("xterm", ["-e"])]:
            with self.subTest(name):
                for old in self.bin.iterdir():
                    old.unlink()
                for old in self.rec.iterdir():
                    old.unlink()
                self.terminal(name)
                self.assertTrue(self.call("tessera_launch_cli")["ok"])
                args = [a.decode() for a in self.waited("terminal.args").split(b"\0")[:-1]]
                self.assertEqual(args, [str(self.bin / name), *flags, "/bin/sh", "-c", SCRIPT, "sh", str(exe)])
                self.assertIsNotNone(self.waited("console.out"))  # this terminal is done with the records

    def test_launch_cli_answers_without_waiting_for_the_terminal(self):
        # The terminal stays open until the test lets it go, which it does only once the answer is in: a
        # command that waited for the terminal would never answer.
        self.install_tool(self.use_home("home"))
        os.mkfifo(self.rec / "release")
        write_exe(self.bin / "x-terminal-emulator", """#!/bin/sh
exec >/dev/null 2>&1
: > "$REC/terminal.started"
read -r _ < "$REC/release"
: > "$REC/terminal.done"
""")
        self.assertTrue(self.call("tessera_launch_cli")["ok"])
        self.assertIsNotNone(self.waited("terminal.started"))
        self.assertFalse((self.rec / "terminal.done").exists())
        release = os.open(self.rec / "release", os.O_WRONLY)
        os.write(release, b"\n")
        os.close(release)
        self.assertIsNotNone(self.waited("terminal.done"))

    def test_launch_cli_failures(self):
        home = self.use_home("home")
        self.terminal("x-terminal-emulator")
        self.assertEqual(self.call("tessera_launch_cli")["error"], "请先一键安装Codex命令行版")
        exe = self.install_tool(home)
        exe.unlink()
        self.assertEqual(self.call("tessera_launch_cli")["error"], "请先一键安装Codex命令行版")
        self.install_tool(home)
        (self.bin / "x-terminal-emulator").unlink()
        self.assertEqual(self.call("tessera_launch_cli")["error"], "无法打开Codex终端")
        wait_for_no_children()
        self.assertFalse((self.rec / "codex.ran").exists())

    def test_a_link_on_the_tools_path_stops_the_launch_but_not_the_probe(self):
        home = self.use_home("home")
        self.install_tool(home)
        releases = home / ".kovo-assistant" / "codex" / "releases"
        real = self.root / "elsewhere"
        (releases / RELEASE_ID).rename(real)
        (releases / RELEASE_ID).symlink_to(real)
        self.terminal("x-terminal-emulator")
        self.assertEqual(self.call("tessera_launch_cli")["error"], "配置路径含符号链接，请先自行核对，助手未修改文件")
        self.assertTrue(self.call("tessera_runtime")["value"]["cliInstalled"])

    def test_launch_starts_the_desktop_app(self):
        self.use_home("home")
        self.assertEqual(self.call("tessera_launch")["error"], "未找到官方桌面应用，请先安装")
        write_exe(self.bin / "codex-desktop",
                  '#!/bin/sh\necho started > "$REC/desktop.part"; /bin/mv "$REC/desktop.part" "$REC/desktop.started"\n')
        apps = self.root / "data" / "applications"
        apps.mkdir(parents=True)
        (apps / "OpenAI.Codex.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Codex\nExec={self.bin / 'codex-desktop'}\n")
        self.assertEqual(self.call("tessera_launch"), {"seq": 0, "ok": True, "value": None})
        self.assertEqual(self.waited("desktop.started"), b"started\n")


if __name__ == "__main__":
    unittest.main()
