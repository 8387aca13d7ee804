"""Start-up to first paint: the program against a bare WebKitGTK window loading the same page.

Run under a display with a window manager, for example:
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- python3 startup_bench.py \
        --probe build/x/tests/shell/first-paint-probe --program build/x/pathwell \
        --minimal build/x/tests/shell/minimal-webkit-window
Each program is started a number of times, alternating, after one warm-up start each; the medians and
their ratio are printed."""

import argparse
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import harness  # noqa: E402


def measure(probe, program, env):
    out = subprocess.run([probe, program], env=env, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit(f"{program}: {out.stderr.strip()}")
    return int(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    home = harness.PrivateHome()
    wm = harness.start_window_manager(home.env)
    try:
        measure(args.probe, args.program, home.env)
        measure(args.probe, args.minimal, home.env)
        program, minimal = [], []
        for _ in range(args.runs):
            program.append(measure(args.probe, args.program, home.env))
            minimal.append(measure(args.probe, args.minimal, home.env))
    finally:
        wm.stop()
        home.cleanup()
    p, m = statistics.median(program), statistics.median(minimal)
    print(f"program runs (ms): {program}")
    print(f"minimal runs (ms): {minimal}")
    print(f"median program {p:.0f} ms, minimal {m:.0f} ms, ratio {p / m:.2f}")


if __name__ == "__main__":
    main()
