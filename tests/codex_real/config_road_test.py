"""The real Codex command-line tool as the judge of the files the assistant writes. Through bridge-driver
against the fake relay: sign in, configure Codex, then the real tool reads the result (`codex login status`,
`codex features list`) and answers a prompt through the relay with the key the assistant wrote (`codex
exec`); after a restore it reads the user's own files again. Once from an empty home with a ChatGPT
sign-in, and over every file of the configuration corpus.

Codex runs with a private HOME and TMPDIR, the test CA as its only trust store, and every connection
through a fence that lets only the relay's host through (run under isolated.sh there is no other network
either)."""

import base64
import json
import os
import time
import tomllib
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from codex_tool import CODEX, MISSING, Fence, Observations, environment, run_codex
from pysupport.road import Program, RoadCase

HERE = Path(__file__).resolve().parent

CORPUS = Path(os.environ.get("PATHWELL_TESTDATA_DIR", HERE.parent / "data")) / "codex" / "corpus"
PREFERRED_GROUP = "云栈公开"
PROMPT = "用一句话介绍你自己"
OBSERVED = Observations("config")

# What Codex says of each corpus file before the apply and after it: None when it loads the file, else a
# piece of its refusal. Every refusal concerns a setting of the user's own, never one the apply writes.
# The third value: the user was signed in to Codex with ChatGPT before.
UNTRUSTED = 'approval_policy = "untrusted" is no longer supported'
LEGACY_PROFILE = 'legacy `profile = "fast"` config is no longer supported'
RESERVED_PROVIDER = "reserved built-in provider IDs: `ollama`"
VERDICTS = {
    "hand_edited": (None, None, True),  # comments, MCP servers
    "crlf": (None, None, True),
    "bom_lf": (None, None, True),
    "profile_tables": (None, None, False),
    "azure_provider": (None, None, True),  # another provider
    "kovo_again": (None, None, False),
    "no_final_newline": (None, None, False),
    "empty": (None, None, False),
    "dotted": ("invalid type: map, expected a string\n    in `model`", None, True),  # the apply drops `model`
    "bom": (UNTRUSTED, UNTRUSTED, False),
    "profiles": (LEGACY_PROFILE, LEGACY_PROFILE, False),
    "other_provider": (RESERVED_PROVIDER, RESERVED_PROVIDER, True),
    # The apply drops the list that is no reasoning effort; Codex then stops at the next setting.
    "multiline": ("in `model_reasoning_effort`", "in `skills`", True),
}


def chatgpt_auth():
    """auth.json of a ChatGPT sign-in, as Codex writes it: two-space indent, no final line break, an ID token
    whose claims Codex reads, refreshed just now so that Codex sees no reason to refresh it."""
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value, separators=(",", ":")).encode()).rstrip(b"=").decode()
    now = int(time.time())
    account = "5b1f7c2e-93d4-4a8e-b0a6-2f0c9d1e7a44"
    claims = {"iss": "https://auth.openai.com", "aud": ["app_codex_cli"], "sub": "google-oauth2|1045",
              "email": "wang.fang@example.com", "email_verified": True, "iat": now, "exp": now + 30 * 86400,
              "https://api.openai.com/auth": {"chatgpt_account_id": account, "chatgpt_plan_type": "plus",
                                              "chatgpt_user_id": "user-8Qm2", "user_id": "user-8Qm2"}}
    signature = base64.urlsafe_b64encode(bytes(64)).rstrip(b"=").decode()
    token = f"{part({'alg': 'RS256', 'typ': 'JWT'})}.{part(claims)}.{signature}"
    auth = {"auth_mode": "chatgpt", "OPENAI_API_KEY": None,
            "tokens": {"id_token": token, "access_token": token, "refresh_token": "rt_" + "a1" * 24,
                       "account_id": account},
            "last_refresh": time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(now))}
    return json.dumps(auth, indent=2)


def configure(program):
    """Sign in as the page does, then configure Codex: automatically when the status allows it, otherwise
    with the user's own click on apply. Returns whether it was automatic and the last status."""
    program.value("tessera_login", {"email": "alice@example.com", "password": "correct horse", "proxy": "",
                                    "remember": False})
    status = program.value("tessera_status")
    key = preferred_key(program.value("tessera_keys", {"proxy": ""}))
    if key is None:
        groups = program.value("tessera_groups", {"proxy": ""})
        group = next(g for g in groups if g["name"] == PREFERRED_GROUP)
        program.value("tessera_create_key", {"groupId": group["id"], "proxy": ""})
        key = preferred_key(program.value("tessera_keys", {"proxy": ""}))
    auto = status["autoEligible"]
    return auto, program.value("tessera_apply", {"keyId": key["id"], "proxy": "", "auto": auto})


def preferred_key(keys):
    return next((k for k in keys["items"] if k["status"] == "active" and k["group"] == PREFERRED_GROUP), None)


def features(run):
    """`codex features list` as {name: enabled}: a name, its stage (possibly two words), true or false."""
    table = {}
    for line in run.stdout.splitlines():
        words = line.split()
        if len(words) >= 3 and words[-1] in ("true", "false"):
            table[words[0]] = words[-1] == "true"
    return table


def refusal(run):
    """Codex's own reason for refusing the configuration, or None when it loaded it."""
    return None if run.returncode == 0 else (run.stderr.strip() or run.stdout.strip())


@unittest.skipUnless(CODEX.exists(), MISSING)
class CodexRoadCase(RoadCase):
    relay_models = ("gpt-5.5", "gpt-6-sol", "gpt-5.6-terra", "gpt-6-astra")

    def setUp(self):
        super().setUp()
        self.root = Path(self.tmp.name)
        self.fence = Fence.from_connect_to(self.relay.settings["connect_to"])
        self.addCleanup(self.fence.close)
        self.relay_origin = "https://" + self.relay.settings["connect_to"].split(":")[0]
        self.work = self.root / "work"
        self.work.mkdir()

    def codex(self, home, *args):
        env = environment(home, self.fence, self.relay.settings["ca_file"])
        # Codex keeps its helper programs out of the system's temporary folder; each home has its own.
        private_tmp = home.parent / (home.name + "-tmp")
        private_tmp.mkdir(exist_ok=True)
        env["TMPDIR"] = str(private_tmp)
        run = run_codex(args, env, self.work)
        OBSERVED.add("warnings", run.warnings())
        return run

    def program(self, env):
        program = Program(env)
        # A failed check leaves no bridge-driver behind.
        self.addCleanup(lambda: program.proc.poll() is None and program.proc.kill())
        return program

    def check(self, step, passed, detail=""):
        OBSERVED.step(step, passed, detail)
        self.assertTrue(passed, f"{step}: {detail}")

    def expect_login(self, step, home, text):
        run = self.codex(home, "login", "status")
        said = (run.stdout + run.stderr).strip()
        # Signed out is a failure of the command, with its own message.
        status = 1 if text == "Not logged in" else 0
        self.check(step, run.returncode == status and text in said, f"`codex login status`: {said!r}")

    def expect_exec(self, step, home, prompt=PROMPT):
        run = self.codex(home, "exec", "--skip-git-repo-check", prompt)
        last = run.stdout.strip().splitlines()[-1:] or [""]
        self.check(step, run.returncode == 0 and last[0] == "relay reply to: " + prompt, run.describe())
        return run

    def finish(self):
        """Stops the relay; returns what it saw, with Codex's part of it kept for the report."""
        seen = self.relay.finish()
        OBSERVED.add("refused", self.fence.refused)
        account_side = {t for _, t in seen["requests"]}
        OBSERVED.add("relay_requests", [f"{m} {t.split('?')[0]}" for m, t in seen["all_requests"]
                                        if t not in account_side])
        return seen


class ConfiguredCodexRoad(CodexRoadCase):
    def test_answers_through_the_relay_and_signs_in_with_chatgpt_again_after_the_restore(self):
        codex_dir = self.home / ".codex"
        codex_dir.mkdir(mode=0o700)
        signed_in = chatgpt_auth()
        (codex_dir / "auth.json").write_text(signed_in)
        (codex_dir / "auth.json").chmod(0o600)
        self.expect_login("chatgpt sign-in before", self.home, "Logged in using ChatGPT")

        program = self.program(self.env)
        automatic, status = configure(program)
        self.assertTrue(automatic and status["configured"], status)
        key = json.loads((codex_dir / "auth.json").read_text())["OPENAI_API_KEY"]

        self.expect_login("api key after the automatic configuration", self.home, "API key configured")
        listed = self.codex(self.home, "features", "list")
        table = features(listed)
        OBSERVED.add("features", sorted(table))
        self.check("features list loads the configuration", listed.returncode == 0 and table.get("image_generation"),
                   listed.describe())
        self.expect_exec("exec answers through the relay", self.home)
        # A key the relay never issued is refused: the answer above did depend on the key.
        refused = self.codex(self.home, "exec", "--skip-git-repo-check", "-c",
                             'model_providers.kovo.experimental_bearer_token="sk-never-issued"', PROMPT)
        self.check("exec with a key the relay never issued fails", refused.returncode != 0, refused.describe())

        restored = program.value("tessera_restore")
        program.close()
        self.assertFalse(restored["canRestore"])
        self.assertFalse((codex_dir / "config.toml").exists())
        self.assertEqual((codex_dir / "auth.json").read_text(), signed_in)
        self.expect_login("chatgpt sign-in after the restore", self.home, "Logged in using ChatGPT")
        after = self.codex(self.home, "features", "list")
        self.check("features list after the restore", after.returncode == 0, after.describe())

        seen = self.finish()
        calls = seen["responses"]
        self.assertEqual([c["status"] for c in calls if c["key"] == key], [200])
        good = next(c for c in calls if c["key"] == key)
        self.assertEqual(good["prompt"], PROMPT)
        self.assertEqual(good["headers"].get("x-openai-actor-authorization"), "local-image-extension")
        self.assertTrue(calls[-1]["key"] == "sk-never-issued" and calls[-1]["status"] == 401, calls)
        # Everything Codex asked of the relay is something the relay answers.
        asked = {t.split("?")[0] for _, t in seen["all_requests"]} - {t.split("?")[0] for _, t in seen["requests"]}
        self.assertLessEqual(asked, {"/v1/responses", "/v1/models"})
        # Nothing reached any other host than the relay's.
        self.assertEqual(set(self.fence.tunnelled), {f"CONNECT {self.relay_origin[8:]}:443"})


class CorpusRoad(CodexRoadCase):
    def fill(self, text, key):
        return text.replace(b"@RELAY@", self.relay_origin.encode()).replace(b"@KEY@", key.encode())

    def test_codex_reads_every_corpus_file_as_applied_and_restored(self):
        self.assertEqual({p.name.removesuffix(".toml") for p in CORPUS.glob("*.toml") if ".applied" not in p.name},
                         set(VERDICTS), "every corpus file has its verdict")
        # The files are independent of each other (a home each), so four go at a time.
        with ThreadPoolExecutor(max_workers=4) as pool:
            runs = {name: pool.submit(self.one_file, name, *verdict) for name, verdict in VERDICTS.items()}
        models = {}
        for name, run in runs.items():
            with self.subTest(name):
                models.update(run.result())
        # Each answer went through the relay with the key the assistant wrote, for the model the file names
        # (Codex's own default where it names none).
        calls = {c["prompt"]: c for c in self.finish()["responses"]}
        for prompt, (key, model) in models.items():
            with self.subTest(prompt):
                self.assertEqual((calls[prompt]["key"], calls[prompt]["status"]), (key, 200))
                if model is not None:
                    self.assertEqual(calls[prompt]["model"], model)

    def one_file(self, name, before, after, with_auth):
        home = self.root / ("home-" + name)
        codex_dir = home / ".codex"
        codex_dir.mkdir(parents=True, mode=0o700)
        original = self.fill((CORPUS / f"{name}.toml").read_bytes(), "")
        (codex_dir / "config.toml").write_bytes(original)
        signed_in = chatgpt_auth() if with_auth else None
        if signed_in:
            (codex_dir / "auth.json").write_text(signed_in)
            (codex_dir / "auth.json").chmod(0o600)

        said = refusal(self.codex(home, "features", "list"))
        self.check(f"{name}: the user's own file", self.agrees(said, before), said or "loaded")

        program = self.program(dict(self.env, HOME=str(home)))
        _, status = configure(program)
        self.assertTrue(status["configured"], status)
        key = json.loads((codex_dir / "auth.json").read_text())["OPENAI_API_KEY"]
        written = (codex_dir / "config.toml").read_bytes()
        self.assertEqual(written.decode(), self.fill((CORPUS / f"{name}.applied.toml").read_bytes(), key).decode())

        said = refusal(self.codex(home, "features", "list"))
        self.check(f"{name}: as applied", self.agrees(said, after), said or "loaded")
        asked = {}
        # Codex reads nothing more of a configuration it refuses, the sign-in file included.
        if after is None:
            self.expect_login(f"{name}: api key as applied", home, "API key configured")
            prompt = f"{PROMPT}（{name}）"
            self.expect_exec(f"{name}: exec as applied", home, prompt)
            asked[prompt] = (key, tomllib.loads(written.decode().lstrip("\ufeff")).get("model"))

        restored = program.value("tessera_restore")
        program.close()
        self.assertFalse(restored["canRestore"])
        self.assertEqual((codex_dir / "config.toml").read_bytes(), original)
        if signed_in:
            self.assertEqual((codex_dir / "auth.json").read_text(), signed_in)
        else:
            self.assertFalse((codex_dir / "auth.json").exists())
        said = refusal(self.codex(home, "features", "list"))
        self.check(f"{name}: restored", self.agrees(said, before), said or "loaded")
        if before is None:
            self.expect_login(f"{name}: restored sign-in", home,
                              "Logged in using ChatGPT" if signed_in else "Not logged in")
        return asked

    @staticmethod
    def agrees(said, expected):
        return said is None if expected is None else (said is not None and expected in said)


if __name__ == "__main__":
    unittest.main()
