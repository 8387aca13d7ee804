"""The real program under Xvfb with a window manager: placement and size, the single instance, the end of
the process, and start-up without a display."""

import os
import signal
import unittest

from pysupport import harness
from pysupport.harness import PATHWELL, Process, wait_until


@unittest.skipUnless(PATHWELL, "PATHWELL_BINARY is not set")
class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = harness.PrivateHome()
        self.processes = []
        self.wm = harness.start_window_manager(self.home.env)

    def tearDown(self):
        for p in reversed(self.processes):
            p.stop()
        self.wm.stop()
        self.home.cleanup()

    def start(self, *args):
        p = Process([PATHWELL, *args], self.home.env)
        self.processes.append(p)
        return p

    def test_opens_centred_at_its_size_and_keeps_its_minimum(self):
        self.start()
        window = harness.main_window()
        wait_until(lambda: harness.geometry(window)[2:] == (1180, 780), what="the configured size")
        x, y, w, h = harness.geometry(window)
        sw, sh = harness.screen_size()
        self.assertLessEqual(abs((x + w / 2) - sw / 2), 2, (x, y, w, h))
        # The window manager's title bar sits above the window's own area.
        self.assertLessEqual(abs((y + h / 2) - sh / 2), 30, (x, y, w, h))
        self.assertIn("minimum size: 860 by 620", harness.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"]))
        self.assertIn('"pathwell"', harness.run(["xprop", "-id", str(window), "WM_CLASS"]))

        harness.run(["xdotool", "windowsize", str(window), "400", "300"])
        wait_until(lambda: harness.geometry(window)[2:] == (860, 620), what="the resize to no less than the minimum")
        harness.run(["xdotool", "windowsize", str(window), "1600", "950"])
        wait_until(lambda: harness.geometry(window)[2:] == (1600, 950), what="growing without an upper limit")

    def test_second_start_hands_over_and_brings_the_window_back(self):
        first = self.start()
        window = harness.main_window()
        harness.run(["xdotool", "windowminimize", "--sync", str(window)])
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in harness.window_state(window), what="minimised")
        # The window manager moves the focus away when it gets the focus events, after the state above.
        wait_until(lambda: harness.active_window() != window, what="the focus to leave the minimised window")

        second = self.start("--ignored", "argument")
        status, out, err = second.wait()
        self.assertEqual((status, out, err), (0, "", ""))
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in harness.window_state(window), what="un-minimised")
        wait_until(lambda: harness.active_window() == window, what="focused")
        self.assertTrue(first.running())
        self.assertEqual(harness.visible_windows(), [window])

    def test_second_start_with_another_runtime_folder_hands_over_too(self):
        # The instance lock lives in the home as well: a start whose XDG_RUNTIME_DIR differs (another
        # login, a sandbox) reaches the running instance instead of running beside it.
        first = self.start()
        window = harness.main_window()
        other = self.home.root / "other-run"
        other.mkdir(mode=0o700)
        second = Process([PATHWELL], dict(self.home.env, XDG_RUNTIME_DIR=str(other)))
        self.processes.append(second)
        wait_until(lambda: not second.running() or len(harness.visible_windows()) > 1,
                   what="the second start to end or to open a window")
        self.assertEqual(harness.visible_windows(), [window])
        status, out, err = second.wait()
        self.assertEqual((status, out, err), (0, "", ""))
        wait_until(lambda: harness.active_window() == window, what="focused")
        self.assertTrue(first.running())

    def test_closing_the_main_window_ends_the_process_with_0(self):
        first = self.start()
        window = harness.main_window()
        harness.run(["xdotool", "windowactivate", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        status, _, err = first.wait()
        self.assertEqual((status, err), (0, ""))
        # Nothing of the ended instance stands in the way of the next start.
        self.start()
        harness.main_window()

    def test_killed_instance_leaves_nothing_that_blocks_a_new_start(self):
        first = self.start()
        harness.main_window()
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
        wait_until(lambda: not harness.visible_windows(), what="the killed window to go")
        self.start()
        harness.main_window()

    def test_start_without_a_display_ends_with_101(self):
        env = {k: v for k, v in self.home.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        p = Process([PATHWELL], env)
        self.processes.append(p)
        status, out, err = p.wait()
        self.assertEqual(status, 101)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("青禾云栈助手启动失败: "), err)
        self.assertIn("display", err)


if __name__ == "__main__":
    unittest.main()
