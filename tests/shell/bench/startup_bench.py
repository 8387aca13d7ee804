"""Start-up to first paint and idle memory: the program against a default-settings WebKitGTK window loading
the same page.

Run under a display with a window manager, from the checkout, for example:
    PYTHONPATH=tests xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        python3 tests/shell/bench/startup_bench.py \\
        --probe build/x/tests/shell/first-paint-probe --program build/x/pathwell \\
        --minimal build/x/tests/shell/minimal-webkit-window
or `cmake --build build/x --target bench_startup`.

Each start is timed from the fork to the first frame that shows the page; the program is then left alone
for --idle seconds and the proportional set size of all its processes (the UI process and WebKit's web
and network processes) is summed. The PSS of shared libraries is split among every process on the
machine that maps them, so other WebKit programs running at the same time lower it; the private memory
(pages no other process maps) is printed beside it as the steadier figure. The two are started in turn, after one warm-up start each; medians with
minimum and maximum, and the ratios program/minimal, are printed.

--program and --minimal are command lines, so that a single setting can be measured against the default
window too, e.g. --program "minimal-webkit-window --hardware-acceleration=never"."""

import argparse
import os
import shlex
import statistics
import subprocess

from pysupport import harness


def measure(probe, command, idle, env):
    out = subprocess.run([probe, f"--idle-memory={idle}", *command], env=env, capture_output=True, text=True,
                         timeout=180)
    if out.returncode != 0:
        raise SystemExit(f"{command[0]}: {out.stderr.strip()}")
    ms, pss, private, processes = (int(x) for x in out.stdout.split())
    return ms, pss / 1024, processes, private / 1024


def spread(values, unit, digits=0):
    return (f"median {statistics.median(values):.{digits}f} {unit} "
            f"(min {min(values):.{digits}f}, max {max(values):.{digits}f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--program", required=True, help="the command line of the program")
    parser.add_argument("--minimal", required=True, help="the command line of the yardstick")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds after the first paint")
    args = parser.parse_args()
    program_cmd, minimal_cmd = shlex.split(args.program), shlex.split(args.minimal)

    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    home = harness.PrivateHome()
    wm = harness.start_window_manager(home.env)
    runs = {"program": [], "minimal": []}
    try:
        measure(args.probe, program_cmd, 0, home.env)
        measure(args.probe, minimal_cmd, 0, home.env)
        for _ in range(args.runs):
            runs["program"].append(measure(args.probe, program_cmd, args.idle, home.env))
            runs["minimal"].append(measure(args.probe, minimal_cmd, args.idle, home.env))
    finally:
        wm.stop()
        home.cleanup()
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    for name, command in (("program", program_cmd), ("minimal", minimal_cmd)):
        ms = [r[0] for r in runs[name]]
        mib = [r[1] for r in runs[name]]
        private = [r[3] for r in runs[name]]
        print(f"{name}: {' '.join(command)}")
        print(f"  first paint (ms):     {ms}")
        print(f"  idle PSS (MiB):       {[round(m) for m in mib]} over {runs[name][0][2]} processes")
        print(f"  idle private (MiB):   {[round(m) for m in private]}")
        print(f"  first paint {spread(ms, 'ms')}; idle PSS {spread(mib, 'MiB')}; private {spread(private, 'MiB')}")
    # Pairs started one after the other see the same machine load; their ratios show how steady it was.
    pair_ms = [p[0] / m[0] for p, m in zip(runs["program"], runs["minimal"])]
    pair_mib = [p[1] / m[1] for p, m in zip(runs["program"], runs["minimal"])]
    ms_ratio = statistics.median(r[0] for r in runs["program"]) / statistics.median(r[0] for r in runs["minimal"])
    mib_ratio = statistics.median(r[1] for r in runs["program"]) / statistics.median(r[1] for r in runs["minimal"])
    print(f"ratio program/minimal, start-up to first paint: {ms_ratio:.2f} (pairs {spread(pair_ms, '', 2)})")
    private_ratio = (statistics.median(r[3] for r in runs["program"])
                     / statistics.median(r[3] for r in runs["minimal"]))
    print(f"ratio program/minimal, idle memory (PSS):       {mib_ratio:.2f} (pairs {spread(pair_mib, '', 2)})")
    print(f"ratio program/minimal, idle private memory:     {private_ratio:.2f}")


if __name__ == "__main__":
    main()
