"""A command's round trip from the page and back: the program against a bare script-message echo in the
same kind of window (the minimal window with the program's web view settings, loading the same page).

Run under a display with a window manager and a test build (WebKitWebDriver drives both windows), from the
checkout:
    PYTHONPATH=tests xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- \\
        python3 tests/shell/bench/roundtrip_bench.py \\
        --program build/x/pathwell --minimal build/x/tests/shell/minimal-webkit-window \\
        --reply-clock build/x/tests/shell/libreply-clock.so
or `cmake --build build/x --target bench_roundtrip`.

The command is tessera_open with an unknown entry: it takes the whole road (the page's invoke, the JSON
message, the dispatcher, a worker, the answer posted back to the main thread) and does nothing else; its
answer is the command's failure text. The echo answers every message with its own text at once.

Sequential: the page sends the next call as soon as the last answer arrives. Its own clock is rounded to
whole milliseconds, so each round trip is timed natively as the time between two replies (see
reply_clock.cpp); the page's own average over the whole run is printed beside it as a check.

Burst: the page sends 1,000 calls at once and waits for every answer; each call must be answered exactly
once (every promise settled with the expected answer, and exactly 1,000 replies seen natively). The
proportional set size and the private memory of all the window's processes are taken before the bursts,
after each, and after a rest; the program's must come back to its level.

Program and echo are run in turn, --rounds times, each in a fresh process; medians over the rounds (and
their minimum and maximum) are printed, with the ratios program/echo."""

import argparse
import array
import os
import statistics
import tempfile
import time
from pathlib import Path

from pysupport import harness

COMMAND, ARGS, ANSWER = "tessera_open", {"kind": ""}, "未知网站入口"

# Defines window.__bench(n) and window.__burst(n) in the page; `call` is one round trip that resolves with
# the answer it got.
SETUP = """
const [mode, command, args, answer] = arguments;
const message = JSON.stringify({command, args});
const expected = mode === 'program' ? {ok: false, v: answer} : {ok: true, v: message};
const call = mode === 'program'
  ? () => window.__PATHWELL__.invoke(command, args).then((v) => ({ok: true, v}), (e) => ({ok: false, v: e}))
  : () => window.webkit.messageHandlers.echo.postMessage(message).then((v) => ({ok: true, v}));
window.__bench = async (n) => {
  const start = performance.now();
  for (let i = 0; i < n; i++) await call();
  return performance.now() - start;
};
window.__burst = async (n) => {
  const start = performance.now();
  const answers = await Promise.all(Array.from({length: n}, () => call()));
  const elapsed = performance.now() - start;
  const right = answers.filter((a) => a.ok === expected.ok && a.v === expected.v).length;
  return {elapsed, settled: answers.length, right};
};
"""

RUN = "const [n, done] = arguments; window.__bench(n).then(done);"
BURST = "const [n, done] = arguments; window.__burst(n).then(done);"


def tree_memory_mib(root):
    """Proportional set size and private memory of `root` and every process below it, in MiB."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parents[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
    tree = [root]
    for pid in tree:
        tree.extend(p for p, parent in parents.items() if parent == pid)
    pss = private = 0
    for pid in tree:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
        except OSError:
            pass
    return pss / 1024, private / 1024


def window_process(driver, binary):
    """The window's process: the one below the driver that runs `binary`."""
    real = os.path.realpath(binary)
    def find():
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if os.readlink(entry / "exe") == real and os.getpgid(int(entry.name)) == driver.server.pid:
                        return int(entry.name)
                except OSError:
                    continue
        return None
    return harness.wait_until(find, what="the window's process")


class Clock:
    """The reply times the preloaded clock writes, read as they grow."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def take(self):
        data = array.array("q")
        data.frombytes(Path(self.path).read_bytes()[self.seen * 8:])
        self.seen += len(data)
        return list(data)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


def one_round(mode, binary, window_args, args, env):
    with tempfile.TemporaryDirectory() as tmp:
        clock_file = os.path.join(tmp, "replies")
        run_env = dict(env, LD_PRELOAD=args.reply_clock, REPLY_CLOCK_FILE=clock_file)
        driver = harness.WebDriver(run_env)
        try:
            driver.start(binary, window_args)
            driver._request("POST", driver._s("/timeouts"), {"script": 600000})
            harness.wait_until(lambda: driver.execute("return document.readyState") == "complete", what="the page")
            if mode == "program":
                # The page's own start-up calls are answered first.
                harness.wait_until(lambda: driver.execute("return document.querySelector('.ts-busy') === null"),
                                   what="the start-up calls")
            time.sleep(1.0)
            pid = window_process(driver, binary)
            driver.execute(SETUP, mode, COMMAND, ARGS, ANSWER)
            clock = Clock(clock_file)
            driver.execute_async(RUN, args.warmup)
            clock.take()

            page_ms = driver.execute_async(RUN, args.calls)
            replies = clock.take()
            if len(replies) != args.calls:
                raise SystemExit(f"{mode}: {len(replies)} replies for {args.calls} calls")
            trips = [(b - a) / 1e6 for a, b in zip(replies, replies[1:])]

            time.sleep(2.0)
            before = tree_memory_mib(pid)
            bursts, after_each = [], []
            for _ in range(args.bursts):
                result = driver.execute_async(BURST, args.burst)
                replies = clock.take()
                if not result["settled"] == result["right"] == len(replies) == args.burst:
                    raise SystemExit(f"{mode}: {args.burst} calls at once, {result['settled']} settled, "
                                     f"{result['right']} with the expected answer, {len(replies)} native replies")
                bursts.append(result["elapsed"])
                after_each.append(tree_memory_mib(pid))
            time.sleep(args.rest)
            rested = tree_memory_mib(pid)
        finally:
            driver.stop()
    return {"median": statistics.median(trips), "p99": percentile(trips, 99), "page_mean": page_ms / args.calls,
            "burst_ms": statistics.median(bursts),
            "pss_before": before[0], "pss_peak": max(m[0] for m in after_each), "pss_rested": rested[0],
            "private_before": before[1], "private_peak": max(m[1] for m in after_each), "private_rested": rested[1]}


def spread(values, digits):
    return f"{statistics.median(values):.{digits}f} (min {min(values):.{digits}f}, max {max(values):.{digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--reply-clock", required=True, help="the preloaded clock, libreply-clock.so")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=300)
    parser.add_argument("--burst", type=int, default=1000)
    parser.add_argument("--bursts", type=int, default=5)
    parser.add_argument("--rest", type=float, default=30.0,
                        help="seconds after the last burst (WebKit collects the page's garbage within about 30)")
    args = parser.parse_args()
    args.reply_clock = os.path.realpath(args.reply_clock)

    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    home = harness.PrivateHome()
    wm = harness.start_window_manager(home.env)
    rounds = {"program": [], "echo": []}
    try:
        for _ in range(args.rounds):
            rounds["program"].append(one_round("program", args.program, [], args, home.env))
            rounds["echo"].append(one_round("echo", args.minimal, ["--echo", "--light"], args, home.env))
    finally:
        wm.stop()
        home.cleanup()
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    print(f"{args.calls} calls one after another, {args.bursts} bursts of {args.burst} calls at once, "
          f"{args.rounds} rounds; medians over the rounds (min, max)")
    for name, rs in rounds.items():
        print(f"{name}:")
        print(f"  round trip median {spread([r['median'] for r in rs], 3)} ms, "
              f"p99 {spread([r['p99'] for r in rs], 3)} ms, page's own average {spread([r['page_mean'] for r in rs], 3)} ms")
        print(f"  burst of {args.burst}: {spread([r['burst_ms'] for r in rs], 0)} ms, every call answered once")
        for kind in ("pss", "private"):
            print(f"  {kind} before the bursts {spread([r[kind + '_before'] for r in rs], 1)} MiB, highest after a "
                  f"burst {spread([r[kind + '_peak'] for r in rs], 1)} MiB, after {args.rest:.0f} s at rest "
                  f"{spread([r[kind + '_rested'] for r in rs], 1)} MiB; at rest/before "
                  f"{spread([r[kind + '_rested'] / r[kind + '_before'] for r in rs], 3)}")

    def ratio(key):
        return statistics.median(r[key] for r in rounds["program"]) / statistics.median(r[key] for r in rounds["echo"])
    print(f"ratio program/echo: round trip median {ratio('median'):.2f}, p99 {ratio('p99'):.2f}, "
          f"burst {ratio('burst_ms'):.2f}")


if __name__ == "__main__":
    main()
