"""The roads a user waits on, over a 50 ms round trip: the page's own sequence of commands, sent to the real
dispatcher and state (bridge-driver) in the order and grouping the page uses, with the fake relay and shop
behind latency relays (25 ms each way).

Roads: sign-in with a second factor up to Codex configured; a remembered start up to the filled home screen;
the connection check. Each run measures every road three ways: with kept connections, without them
(`bridge-driver --no-connection-reuse`, every request opening its own connection) and with kept connections
but no delay (the time the road spends in the program rather than on the path). Printed per road: the
medians, the requests and the TCP connections and TLS handshakes each service saw, and the ratios

  reuse       = with kept connections / without
  to ideal    = with kept connections / ideal, where ideal = one round trip per request, plus one round trip
                of TCP handshake and one of TLS handshake per service, plus the same road without delay.

Needs a Secret Service (the remembered sign-in): run it through tests/support/with_keyring.sh, as the
`bench_roads` target does."""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from latency_relay import LatencyRelay

EMAIL = "carol@example.com"
PASSWORD = "battery staple"
CODE = "246810"
PREFERRED_GROUP = "云栈公开"
MAIN_URL = "pathwell://localhost/index.html"
CODEX_CONFIG = b'model = "gpt-5.1"\napproval_policy = "on-request"\n'
CODEX_AUTH = b'{\n  "OPENAI_API_KEY": null,\n  "tokens": {"id_token": "chatgpt-id", "access_token": "chatgpt-access"}\n}\n'


class Fakes:
    """The fake relay and shop as a process, each reached through a latency relay of its own."""

    def __init__(self, program, delay):
        self.proc = subprocess.Popen([program, "gpt-5.5"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.proc.stdout.readline())
        self.ca_file = ready["ca_file"]
        self.relays = {}
        entries = []
        for entry in ready["connect_to"].split(","):
            host, port, address, target = entry.split(":")
            relay = LatencyRelay(address, int(target), delay)
            self.relays[host] = relay
            entries.append(f"{host}:{port}:127.0.0.1:{relay.port}")
        self.connect_to = ",".join(entries)

    def seen(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.communicate(timeout=30)
        for relay in self.relays.values():
            relay.close()


class CommandRefused(RuntimeError):
    def __init__(self, command, error):
        super().__init__(f"{command} failed: {error}")
        self.error = error


class Driver:
    """bridge-driver, one command line at a time or several at once."""

    def __init__(self, program, env, reuse):
        flags = [] if reuse else ["--no-connection-reuse"]
        self.proc = subprocess.Popen([program, *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.seq = 0

    def calls(self, *commands):
        """Sends the calls together, as the page does without waiting between them; their answers in order."""
        first = self.seq
        for command, args in commands:
            line = {"window": "main", "url": MAIN_URL, "command": command, "args": args}
            self.proc.stdin.write(json.dumps(line, ensure_ascii=False) + "\n")
            self.seq += 1
        self.proc.stdin.flush()
        answers = {}
        while len(answers) < len(commands):
            answer = json.loads(self.proc.stdout.readline())
            answers[answer["seq"]] = answer
        values = []
        for seq in range(first, self.seq):
            if not answers[seq]["ok"]:
                raise CommandRefused(commands[seq - first][0], answers[seq]["error"])
            values.append(answers[seq]["value"])
        return values

    def value(self, command, args=None):
        return self.calls((command, args or {}))[0]

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.wait(timeout=30)


# ---- the page's sequences --------------------------------------------------------------------------

def load_keys(d):
    keys = d.value("tessera_keys", {"proxy": ""})["items"]
    if not any(k["status"] == "active" and k.get("platform", "openai") in ("", "openai") for k in keys):
        d.value("tessera_groups", {"proxy": ""})


def auto_configure(d):
    status = d.value("tessera_status")
    if status.get("autoEligible") is not True:
        return
    find = lambda keys: next((k for k in keys if k["status"] == "active" and k["group"] == PREFERRED_GROUP), None)
    key = find(d.value("tessera_keys", {"proxy": ""})["items"])
    if key is None:
        groups = d.value("tessera_groups", {"proxy": ""})
        group = next(g for g in groups if g["name"] == PREFERRED_GROUP)
        d.value("tessera_create_key", {"groupId": group["id"], "proxy": ""})
        key = find(d.value("tessera_keys", {"proxy": ""})["items"])
    applied = d.value("tessera_apply", {"keyId": key["id"], "proxy": "", "auto": True})
    if applied.get("configured") is not True:
        raise RuntimeError(f"Codex not configured: {applied}")


def page_start(d):
    """What the page sends as it loads: status, runtime and the start-up resume, together."""
    return d.calls(("tessera_status", {}), ("tessera_runtime", {}), ("tessera_resume", {}))[2]


def sign_in(d):
    if not d.value("tessera_login", {"email": EMAIL, "password": PASSWORD, "proxy": "", "remember": True})["requires2fa"]:
        raise RuntimeError("no second factor asked")
    d.value("tessera_login_2fa", {"code": CODE, "proxy": "", "remember": True})
    load_keys(d)
    auto_configure(d)


def remembered_start(d):
    resume = page_start(d)
    if not resume.get("user"):
        raise RuntimeError(f"not resumed: {resume}")
    load_keys(d)
    auto_configure(d)


def connection_check(d):
    items = d.value("tessera_diagnose", {"proxy": ""})
    if not isinstance(items, list) or not all(item["ok"] for item in items):
        raise RuntimeError(f"connection check failed: {items}")


# ---- one measurement ------------------------------------------------------------------------------

def fresh_home(root):
    home = Path(tempfile.mkdtemp(dir=root))
    codex = home / ".codex"
    codex.mkdir(mode=0o700)
    (codex / "config.toml").write_bytes(CODEX_CONFIG)
    (codex / "auth.json").write_bytes(CODEX_AUTH)
    (codex / "auth.json").chmod(0o600)
    return home


def measure(road, args, reuse, delay, root):
    """The road's time and, per service it reached, what the fakes and the latency relays saw meanwhile.
    The program has started, and (except on the remembered start, whose road it is) the page has loaded."""
    fakes = Fakes(args.fake_relay, delay)
    try:
        env = dict(os.environ, HOME=str(fresh_home(root)), PATHWELL_TEST_CONNECT_TO=fakes.connect_to,
                   PATHWELL_TEST_CA_FILE=fakes.ca_file)
        if road is remembered_start:
            # Signed in and remembered (and Codex configured) by an earlier start of the program.
            setup = Driver(args.driver, env, True)
            sign_in(setup)
            setup.close()
        d = Driver(args.driver, env, reuse)
        if road is not remembered_start:
            page_start(d)
        before = fakes.seen()
        accepted_before = {host: relay.accepted for host, relay in fakes.relays.items()}
        start = time.perf_counter()
        road(d)
        elapsed = time.perf_counter() - start
        d.close()
        after = fakes.seen()
    finally:
        fakes.close()
    services = {}
    for name, host in (("relay", "api."), ("shop", "shop.")):
        counts = {k: after["services"][name][k] - before["services"][name][k] for k in after["services"][name]}
        # TCP connections the latency relays accepted during the road.
        counts["accepted"] = sum(r.accepted - accepted_before[h] for h, r in fakes.relays.items() if h.startswith(host))
        if counts["requests"]:
            services[name] = counts
    return elapsed, services


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="bridge-driver")
    parser.add_argument("--fake-relay", required=True, help="fake-relay")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--delay-ms", type=float, default=25.0, help="added in each direction")
    args = parser.parse_args()
    delay = args.delay_ms / 1000
    rtt = 2 * delay
    roads = [("sign-in with second factor to configured Codex", sign_in),
             ("remembered start to the filled home screen", remembered_start),
             ("connection check", connection_check)]
    modes = [("kept", True, delay), ("fresh", False, delay), ("no delay", True, 0.0)]
    with tempfile.TemporaryDirectory() as root:
        for name, road in roads:
            times = {mode: [] for mode, _, _ in modes}
            counts = {}
            for run in range(args.runs):
                # Alternate the order so that neither mode always runs on a warmer machine.
                order = modes if run % 2 == 0 else list(reversed(modes))
                for mode, reuse, mode_delay in order:
                    elapsed, services = measure(road, args, reuse, mode_delay, root)
                    times[mode].append(elapsed)
                    counts[mode] = services
                    print(f"  {name} | {mode}: {elapsed * 1000:.0f} ms {json.dumps(services)}", flush=True)
            median = {mode: statistics.median(values) for mode, values in times.items()}
            kept = counts["kept"]
            requests = sum(s["requests"] for s in kept.values())
            ideal = rtt * (requests + 2 * len(kept)) + median["no delay"]
            print(f"\n{name}")
            for mode, values in times.items():
                print(f"  {mode:9} median {median[mode] * 1000:7.0f} ms (min {min(values) * 1000:.0f}, "
                      f"max {max(values) * 1000:.0f})")
            for mode in ("kept", "fresh"):
                for service, c in counts[mode].items():
                    print(f"  {mode:9} {service}: {c['requests']} requests, {c['accepted']} TCP connections, "
                          f"{c['tls_handshakes']} TLS handshakes ({c['tls_resumed']} resumed)")
            print(f"  ideal     {ideal * 1000:7.0f} ms = {requests} requests and {len(kept)} services at "
                  f"{rtt * 1000:.0f} ms, plus {median['no delay'] * 1000:.0f} ms without delay")
            print(f"  ratios    kept/fresh {median['kept'] / median['fresh']:.2f}   kept/ideal {median['kept'] / ideal:.2f}"
                  f"   fresh/ideal {median['fresh'] / ideal:.2f}\n", flush=True)


if __name__ == "__main__":
    main()
