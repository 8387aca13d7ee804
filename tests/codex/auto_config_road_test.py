"""The automatic configuration after a sign-in, through bridge-driver against the fake relay: the calls the
page makes (status, keys, groups, a key created in the preferred group, the automatic apply), what lands in
Codex's files, that it happens once only, and the restore that gives the machine back."""

import json
import unittest

from pysupport.road import Program, RoadCase

PREFERRED_GROUP = "云栈公开"


def files(root):
    """Every file under a folder with its bytes, but the remembered-sign-in records of the account side."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and not p.name.startswith("session-")}


class AutomaticConfigurationRoad(RoadCase):
    relay_models = ("gpt-5.5", "gpt-6-sol", "vendor-model-x")

    def sign_in_and_configure(self, program):
        """The page's sign-in followed by its automatic configuration. Returns the last status."""
        program.value("tessera_login", {"email": "alice@example.com", "password": "correct horse",
                                        "proxy": "", "remember": False})
        program.value("tessera_keys", {"proxy": ""})
        status = program.value("tessera_status")
        if status["autoEligible"] is not True:
            return status
        key = self.preferred_key(program.value("tessera_keys", {"proxy": ""}))
        if key is None:
            groups = program.value("tessera_groups", {"proxy": ""})
            group = next(g for g in groups if g["name"] == PREFERRED_GROUP)
            self.assertIsNone(program.value("tessera_create_key", {"groupId": group["id"], "proxy": ""}))
            key = self.preferred_key(program.value("tessera_keys", {"proxy": ""}))
        return program.value("tessera_apply", {"keyId": key["id"], "proxy": "", "auto": True})

    @staticmethod
    def preferred_key(keys):
        return next((k for k in keys["items"] if k["status"] == "active" and k["group"] == PREFERRED_GROUP), None)

    def test_configures_once_after_sign_in_and_restores(self):
        program = Program(self.env)
        status = self.sign_in_and_configure(program)
        self.assertEqual(list(status), ["configured", "canRestore", "conflict", "path", "model",
                                        "foreignProvider", "autoEligible"])
        self.assertEqual({k: v for k, v in status.items() if k != "path"},
                         {"configured": True, "canRestore": True, "conflict": False, "model": None,
                          "foreignProvider": False, "autoEligible": False})
        self.assertEqual(status["path"], str(self.home / ".codex" / "config.toml"))

        auth = json.loads((self.home / ".codex" / "auth.json").read_text())
        self.assertEqual(list(auth), ["auth_mode", "OPENAI_API_KEY"])
        self.assertEqual(auth["auth_mode"], "apikey")
        key_text = auth["OPENAI_API_KEY"]
        config = (self.home / ".codex" / "config.toml").read_text()
        self.assertIn('model_provider = "kovo"', config)
        self.assertIn(f'experimental_bearer_token = "{key_text}"', config)
        self.assertIn("[features]\nimage_generation = true\n", config)
        self.assertEqual((self.home / ".kovo-assistant" / "auto-config.done").read_bytes(), b"1\n")
        record = json.loads((self.home / ".kovo-assistant" / "active-backup.json").read_text())
        self.assertEqual(record["original"], None)
        self.assertEqual(record["original_auth"], None)
        self.assertEqual((self.home / ".codex").stat().st_mode & 0o777, 0o700)
        self.assertEqual((self.home / ".codex" / "auth.json").stat().st_mode & 0o777, 0o600)
        program.close()
        # The key text reaches Codex's files only, never an answer to the page.
        self.assertNotIn(key_text, program.output)

        # A later sign-in finds the marker: nothing is created or written again.
        before = files(self.home)
        program = Program(self.env)
        status = self.sign_in_and_configure(program)
        self.assertFalse(status["autoEligible"])
        keys = program.value("tessera_keys", {"proxy": ""})
        [key] = keys["items"]
        # Even a direct automatic apply leaves everything alone now.
        again = program.value("tessera_apply", {"keyId": key["id"], "proxy": "", "auto": True})
        self.assertEqual(again, status)
        self.assertEqual(files(self.home), before)

        restored = program.value("tessera_restore")
        self.assertEqual({k: v for k, v in restored.items() if k != "path"},
                         {"configured": False, "canRestore": False, "conflict": False, "model": None,
                          "foreignProvider": False, "autoEligible": False})
        self.assertFalse((self.home / ".codex" / "config.toml").exists())
        self.assertFalse((self.home / ".codex" / "auth.json").exists())
        self.assertEqual(program.call("tessera_restore")["error"], "没有助手创建的恢复记录")
        program.close()

        seen = self.relay.finish()
        targets = [t for _, t in seen["requests"]]
        self.assertEqual(targets.count("/api/v1/keys"), 1)  # one key created, on the first sign-in only
        self.assertEqual(targets.count("/v1/models?client_version=0.162.1"), 2)

    def test_leaves_a_configuration_of_another_provider_alone(self):
        codex = self.home / ".codex"
        codex.mkdir()
        (codex / "config.toml").write_text('model_provider = "azure"\n')
        before = files(self.home)
        program = Program(self.env)
        status = self.sign_in_and_configure(program)
        self.assertTrue(status["foreignProvider"])
        self.assertFalse(status["autoEligible"])
        self.assertFalse(status["configured"])
        program.close()
        self.assertEqual(files(self.home), before)
        seen = self.relay.finish()
        self.assertNotIn("/api/v1/keys", [t for _, t in seen["requests"]])  # no key created


if __name__ == "__main__":
    unittest.main()
