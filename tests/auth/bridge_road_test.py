"""The account road through bridge-driver against the fake relay: sign in (remembered), list keys, list
groups, create a key, list again, ask its models, redeem a code, sign out; and a remembered sign-in that
comes back when the program starts again. Runs inside a private D-Bus session with an unlocked keyring."""

import unittest

from pysupport.road import Program, RoadCase

USER = {"id": 1, "username": "alice", "email": "alice@example.com", "balance": 12.5, "status": "active"}


class AccountRoadTest(RoadCase):
    def ok(self, answer):
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def test_sign_in_keys_create_key_sign_out(self):
        program = Program(self.env)
        signed_in = self.ok(program.call("tessera_login", {
            "email": " alice@example.com ", "password": "correct horse", "proxy": ""}))
        self.assertEqual(signed_in, {"requires2fa": False, "user": USER, "remember": True, "warning": None})

        self.assertEqual(self.ok(program.call("tessera_keys", {"proxy": ""})), {"items": [], "total": 0})
        self.assertEqual(self.ok(program.call("tessera_groups", {"proxy": ""})), [{"id": 3, "name": "云栈公开"}])
        self.assertIsNone(self.ok(program.call("tessera_create_key", {"groupId": 3, "proxy": ""})))

        keys = self.ok(program.call("tessera_keys", {"proxy": ""}))
        self.assertEqual(keys["total"], 1)
        [key] = keys["items"]
        self.assertEqual({k: key[k] for k in ("name", "status", "group", "platform")},
                         {"name": "青禾云栈助手", "status": "active", "group": "云栈公开", "platform": "openai"})
        self.assertNotIn("key", key)  # the key text never reaches the page

        self.assertEqual(self.ok(program.call("tessera_models", {"keyId": key["id"], "proxy": ""})),
                         ["gpt-5.1-codex", "gpt-5.1"])
        self.assertIsNone(self.ok(program.call("tessera_redeem", {"code": "  GIFT-10 ", "proxy": ""})))
        self.assertEqual(self.ok(program.call("tessera_account", {"proxy": ""}))["balance"], 22.5)

        self.assertEqual(self.ok(program.call("tessera_logout")), {"warning": None})
        after = program.call("tessera_keys", {"proxy": ""})
        self.assertEqual(after, {"seq": after["seq"], "ok": False, "error": "请先登录青禾云栈账号"})
        self.assertEqual(program.call("tessera_models", {"keyId": key["id"], "proxy": ""})["error"],
                         "请先刷新并选择有效密钥")
        program.close()

        # Started again after the sign-out: nothing is remembered.
        program = Program(self.env)
        self.assertEqual(self.ok(program.call("tessera_resume")), {"remembered": False})
        program.close()

        seen = self.relay.finish()
        paths = [target for _, target in seen["requests"]]
        self.assertEqual(paths, [
            "/api/v1/auth/login", "/api/v1/keys?page=1&page_size=100", "/api/v1/groups/available",
            "/api/v1/keys", "/api/v1/keys?page=1&page_size=100", "/v1/models", "/api/v1/redeem",
            "/api/v1/auth/me", "/api/v1/auth/logout"])
        # The sign-out revoked the one refresh token the sign-in got.
        self.assertEqual(seen["revoked"], seen["issued_refresh"])
        self.assertEqual(seen["live_refresh"], [])

    def test_remembered_sign_in_survives_a_restart(self):
        program = Program(self.env)
        self.ok(program.call("tessera_login", {"email": "alice@example.com", "password": "correct horse",
                                               "proxy": "", "remember": None}))
        program.close()

        program = Program(self.env)
        resumed = self.ok(program.call("tessera_resume", {"proxy": None}))
        self.assertEqual(resumed, {"user": USER, "remembered": True, "warning": None, "proxy": ""})
        self.assertEqual(self.ok(program.call("tessera_account", {"proxy": ""})), USER)
        program.close()

        seen = self.relay.finish()
        self.assertEqual([t for _, t in seen["requests"]],
                         ["/api/v1/auth/login", "/api/v1/auth/refresh", "/api/v1/auth/me", "/api/v1/auth/me"])
        # The refresh rotated the token: only the newest one is alive.
        self.assertEqual(seen["live_refresh"], seen["issued_refresh"][-1:])

    def test_refusals_of_the_relay_read_as_refusals(self):
        program = Program(self.env)
        credentials = "账号密码或验证码不正确，请核对后重试"
        # A request the relay's validation refuses (a bare 400): what was typed is wrong.
        refused = program.call("tessera_login", {"email": "carol", "password": "battery staple", "proxy": ""})
        self.assertEqual(refused["error"], credentials)

        # A wrong code (400 TOTP_INVALID_CODE), then the right one signs in.
        carol = {"email": "carol@example.com", "password": "battery staple", "proxy": "", "remember": False}
        self.assertEqual(self.ok(program.call("tessera_login", carol)), {"requires2fa": True})
        self.assertEqual(program.call("tessera_login_2fa", {"code": "135799", "proxy": ""})["error"], credentials)
        signed_in = self.ok(program.call("tessera_login_2fa", {"code": "246810", "proxy": "", "remember": False}))
        self.assertEqual(signed_in["user"]["email"], "carol@example.com")

        # Unknown and used redeem codes (404 REDEEM_CODE_NOT_FOUND, 409 REDEEM_CODE_USED) and a key for a group
        # the relay does not know (404 GROUP_NOT_FOUND) are refused operations.
        refused_operation = "服务拒绝此操作，请核对账号、验证码、额度或兑换码后重试"
        self.assertEqual(program.call("tessera_redeem", {"code": "NOPE", "proxy": ""})["error"], refused_operation)
        self.assertIsNone(self.ok(program.call("tessera_redeem", {"code": "GIFT-10", "proxy": ""})))
        self.assertEqual(program.call("tessera_redeem", {"code": "GIFT-10", "proxy": ""})["error"], refused_operation)
        self.assertEqual(program.call("tessera_create_key", {"groupId": 99, "proxy": ""})["error"], refused_operation)
        # None of them ended the sign-in.
        self.assertEqual(self.ok(program.call("tessera_account", {"proxy": ""}))["email"], "carol@example.com")
        program.close()

        seen = self.relay.finish()
        self.assertEqual([t for _, t in seen["requests"]], [
            "/api/v1/auth/login", "/api/v1/auth/login", "/api/v1/auth/login/2fa", "/api/v1/auth/login/2fa",
            "/api/v1/redeem", "/api/v1/redeem", "/api/v1/redeem", "/api/v1/keys", "/api/v1/auth/me"])

    def test_a_disabled_account_reads_as_no_access(self):
        """The relay refuses a disabled account's right password or code with 403 USER_NOT_ACTIVE: the text
        sends the user to the web site; what was typed wrong still reads as wrong."""
        program = Program(self.env)
        credentials = "账号密码或验证码不正确，请核对后重试"
        no_access = "当前账号、密钥或验证方式没有访问权限，请在网站核对"
        alice = {"email": "alice@example.com", "password": "correct horse", "proxy": "", "remember": False}
        carol = {"email": "carol@example.com", "password": "battery staple", "proxy": "", "remember": False}

        # Carol's second factor is pending when her account is disabled (users 1 alice, 2 carol).
        self.assertEqual(self.ok(program.call("tessera_login", carol)), {"requires2fa": True})
        self.relay.command("set_user_status", [1, "disabled"])
        self.relay.command("set_user_status", [2, "disabled"])
        for command, args, expected in [
            ("tessera_login_2fa", {"code": "135799", "proxy": ""}, credentials),  # 400 TOTP_INVALID_CODE
            ("tessera_login_2fa", {"code": "246810", "proxy": ""}, no_access),  # 403 at the code
            ("tessera_login", dict(alice, password="wrong"), credentials),  # 401 INVALID_CREDENTIALS
            ("tessera_login", alice, no_access),  # 403 at the password
        ]:
            with self.subTest(command=command, args=args):
                self.assertEqual(program.call(command, args)["error"], expected)
        self.assertEqual(program.call("tessera_account", {"proxy": ""})["error"], "请先登录青禾云栈账号")
        program.close()

        seen = self.relay.finish()
        self.assertEqual([t for _, t in seen["requests"]], [
            "/api/v1/auth/login", "/api/v1/auth/login/2fa", "/api/v1/auth/login/2fa", "/api/v1/auth/login",
            "/api/v1/auth/login"])
        self.assertEqual(seen["issued_refresh"], [])


if __name__ == "__main__":
    unittest.main()
