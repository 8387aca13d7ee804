"""Pictures of every screen and dialog of the real main window, to compare a change of the web view's
settings (or anything else that could change how the page is drawn) before and after.

    PYTHONPATH=tests xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        python3 tests/shell/bench/screens.py shoot \\
        --program build/x/pathwell --fake-relay build/x/tests/tools/fake-relay --out /tmp/after
    python3 tests/shell/bench/screens.py compare /tmp/before /tmp/after --diff /tmp/diff

from the checkout (PYTHONPATH=tests: the shared test package).

`shoot` needs a test build (WebKitWebDriver drives the window) and takes the window's pixels from the X
server, as the user sees them, not WebKit's own snapshot. It signs in against the fake relay to reach the
signed-in screens and the second-factor step, and checks that the page's animation and a transition are
painted frame by frame on the screen. `compare` counts the pixels that differ per picture and writes a
picture of the differences for each one that is not identical."""

import argparse
import os
import subprocess
import time
from pathlib import Path

from pysupport import harness, road
from pysupport.events import EVENT_WAIT

# The caret blinks: hide it so that two pictures of the same screen are the same.
STEADY = """
const style = document.createElement('style');
style.textContent = '* { caret-color: transparent !important; }';
document.head.appendChild(style);
"""

IDLE = "return document.querySelector('.ts-busy') === null && document.querySelector('.ts-app') !== null"

# Every transition and animation that ends has ended (the spinner's turn never does).
STILL = "return document.getAnimations().every((a) => a.effect.getComputedTiming().iterations === Infinity)"

# Resolves once the page has drawn two more frames.
FRAMES = "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"

SCROLLER = """
const page = document.scrollingElement;
const [to] = arguments;
page.scrollTop = to === 'top' ? 0 : page.scrollHeight;
return page.scrollHeight > page.clientHeight;
"""

# An element of the page's own spinner class and one that fades over two seconds; the screen must show
# them in motion.
MOTION = """
const spin = document.createElement('div');
spin.className = 'ts-spin';
spin.style.cssText = 'position:fixed;left:300px;top:300px;width:60px;height:60px;background:#fff;'
  + 'border-left:20px solid #f00;z-index:9999';
const fade = document.createElement('div');
fade.style.cssText = 'position:fixed;left:400px;top:300px;width:60px;height:60px;background:#fff;'
  + 'opacity:1;transition:opacity 2s linear;z-index:9999';
document.body.append(spin, fade);
fade.getBoundingClientRect();
fade.style.opacity = '0';
"""


def capture(window, path):
    """The window's pixels once the screen has caught up with the page: two grabs in a row alike, and not
    one flat colour (a window that draws through the GPU can lag seconds behind, or stay blank a while)."""
    last = None
    deadline = time.monotonic() + EVENT_WAIT
    while True:
        shot = subprocess.run(["import", "-window", str(window), "rgb:-"], capture_output=True, check=True).stdout
        flat = shot[:3] * (len(shot) // 3) == shot
        if (shot == last and not flat) or time.monotonic() > deadline:
            break
        last = shot
        time.sleep(0.4)
    subprocess.run(["import", "-window", str(window), str(path)], check=True)


def question(driver):
    """The text of the question the page asks, or None while it asks none."""
    try:
        return driver.alert_text()
    except harness.WebDriverError:
        return None


def region(window, x, y, size):
    """The pixels of a square of the window, as text."""
    return subprocess.run(["import", "-window", str(window), "-crop", f"{size}x{size}+{x}+{y}", "rgb:-"],
                          capture_output=True, check=True).stdout


class Shooter:
    def __init__(self, driver, out):
        self.driver = driver
        self.out = out
        self.window = harness.main_window()
        self.count = 0

    def settle(self, what):
        harness.wait_until(lambda: self.driver.execute(IDLE) and self.driver.execute(STILL), what=what)

    def shoot(self, name, scroll=True):
        self.settle(name)
        self.driver.execute(STEADY)
        self.count += 1
        capture(self.window, self.out / f"{self.count:02d}-{name}.png")
        if scroll and self.driver.execute(SCROLLER, "bottom"):
            self.driver.execute_async(FRAMES)
            capture(self.window, self.out / f"{self.count:02d}-{name}-end.png")
            self.driver.execute(SCROLLER, "top")
            self.driver.execute_async(FRAMES)


def motion_check(shooter):
    """The spinner turns and the fade passes through the values between: both painted on the screen."""
    shooter.driver.execute(MOTION)
    spins, fades = set(), set()
    for _ in range(8):
        spins.add(region(shooter.window, 290, 290, 80))
        fades.add(region(shooter.window, 410, 310, 40))
        time.sleep(0.13)
    print(f"animation: {len(spins)} distinct spinner frames, transition: {len(fades)} distinct fade frames")
    if len(spins) < 3 or len(fades) < 3:
        raise SystemExit("the screen did not show the page in motion")


def shoot(args):
    road.FAKE_RELAY = args.fake_relay

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    home = harness.PrivateHome()
    wm = harness.start_window_manager(home.env)
    keyring = harness.Keyring(home.env)
    relay = road.FakeRelay(["gpt-5.5"])  # a model Codex's catalogue knows
    driver = None
    try:
        # A hand-made Codex configuration, so that the signed-in home offers the restore.
        codex = Path(home.env["HOME"]) / ".codex"
        codex.mkdir(mode=0o700)
        (codex / "config.toml").write_text('model = "gpt-5.1"\n')
        keyring.wait_ready()
        home.env.update(PATHWELL_TEST_CONNECT_TO=relay.settings["connect_to"],
                        PATHWELL_TEST_CA_FILE=relay.settings["ca_file"])
        driver = harness.WebDriver(home.env)
        driver.start(args.program)
        s = Shooter(driver, out)
        s.shoot("home")
        for screen in ("余额与充值", "云栈商店", "社区与教学", "连接诊断"):
            driver.execute("""[...document.querySelectorAll('.ts-nav-item')]
                .find((b) => b.textContent.includes(arguments[0])).click()""", screen)
            s.shoot(f"screen-{screen}")
        driver.execute("document.querySelector('.ts-brand').click()")
        s.shoot("home-again", scroll=False)

        driver.execute("""[...document.querySelectorAll('.ts-help-link')]
            .find((b) => b.textContent.includes('检查更新')).click()""")
        harness.wait_until(lambda: driver.execute("return document.querySelector('.ts-modal') !== null"),
                           what="the update dialog")
        s.shoot("update-dialog", scroll=False)
        driver.execute("document.querySelector('.ts-modal-close').click()")

        driver.click(".ts-user")
        s.shoot("login-dialog", scroll=False)
        driver.type('input[aria-label="登录邮箱"]', "carol@example.com")
        driver.type('input[aria-label="登录密码"]', "battery staple")
        s.shoot("login-dialog-filled", scroll=False)
        driver.click('.ts-modal form button[type="submit"]')
        harness.wait_until(lambda: driver.execute("return document.querySelector('#ts-login-title')?.textContent")
                           == "验证你的身份", what="the second-factor step")
        s.shoot("second-factor", scroll=False)
        driver.type('input[aria-label="动态验证码"]', "135799")
        driver.click('.ts-modal form button[type="submit"]')
        harness.wait_until(lambda: driver.execute("return document.querySelector('.ts-modal .ts-warning') !== null"),
                           what="the refused code")
        s.shoot("second-factor-refused", scroll=False)
        driver.type('input[aria-label="动态验证码"]', "246810")
        driver.click('.ts-modal form button[type="submit"]')
        harness.wait_until(lambda: driver.execute(
            "return document.querySelector('.ts-user')?.getAttribute('aria-label')") == "退出登录",
            what="the signed-in account")
        s.shoot("signed-in-home")
        for screen in ("余额与充值", "连接诊断"):
            driver.execute("""[...document.querySelectorAll('.ts-nav-item')]
                .find((b) => b.textContent.includes(arguments[0])).click()""", screen)
            s.shoot(f"signed-in-{screen}")
        driver.execute("document.querySelector('.ts-brand').click()")
        s.settle("home")
        driver.click(".ts-restore")
        harness.wait_until(lambda: question(driver), what="the restore question")
        s.count += 1
        capture(s.window, out / f"{s.count:02d}-restore-question.png")
        driver.accept_alert()
        s.shoot("restored", scroll=False)

        # The narrowest window the program allows.
        subprocess.run(["xdotool", "windowsize", str(s.window), "1", "1"], check=True)
        harness.wait_until(lambda: harness.geometry(s.window)[2:] == (860, 620), what="the narrowest window")
        s.shoot("home-narrowest")
        motion_check(s)
    finally:
        if driver:
            driver.stop()
        relay.proc.stdin.close()
        relay.proc.wait(timeout=EVENT_WAIT)
        keyring.stop()
        wm.stop()
        home.cleanup()
    print(f"{len(list(out.glob('*.png')))} pictures in {out}")


def compare(args):
    before, after = Path(args.before), Path(args.after)
    diff = Path(args.diff) if args.diff else None
    if diff:
        diff.mkdir(parents=True, exist_ok=True)
    names = sorted({p.name for p in before.glob("*.png")} | {p.name for p in after.glob("*.png")})
    differing = 0
    for name in names:
        a, b = before / name, after / name
        if not a.exists() or not b.exists():
            print(f"{name}: only in {'after' if b.exists() else 'before'}")
            differing += 1
            continue
        # The number of pixels that differ at all, and of those that differ by more than 2 % of full scale.
        counts = []
        for fuzz in ("0", "2%"):
            r = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, str(a), str(b),
                                str(diff / name) if diff else "null:"], capture_output=True, text=True)
            counts.append(r.stderr.strip())
        if counts[0] != "0":
            differing += 1
        elif diff:
            os.remove(diff / name)
        print(f"{name}: {counts[0]} pixels differ, {counts[1]} by more than 2 %")
    print(f"{differing} of {len(names)} pictures differ")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("shoot")
    p.add_argument("--program", required=True)
    p.add_argument("--fake-relay", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("compare")
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--diff")
    args = parser.parse_args()
    shoot(args) if args.action == "shoot" else compare(args)


if __name__ == "__main__":
    main()
