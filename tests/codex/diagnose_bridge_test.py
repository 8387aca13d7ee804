"""The connection check as the page calls it: `tessera_diagnose` through bridge-driver against the relay's
and the shop's health addresses on the fake peers (real sockets, TLS), directly and through the real
tinyproxy and microsocks."""

import json
import os
import time
import unittest

from pysupport.harness import free_port
from pysupport.road import DRIVER, FAKE_PEERS, FakePeers, call_line, run_driver

CONNECT_FAILED = "连接失败，请检查网络、系统证书或代理"
ENDLESS = 1 << 40
# The service client's whole-request time-out: a check that waited for a body would reach it.
REQUEST_TIMEOUT = 25


def item(service, ok, detail):
    return {"service": service, "ok": ok, "latencyMs": None, "detail": detail}


@unittest.skipUnless(DRIVER and FAKE_PEERS, "BRIDGE_DRIVER or FAKE_PEERS is not set")
class DiagnoseBridgeTest(unittest.TestCase):
    def setUp(self):
        self.peers = FakePeers()
        self.addCleanup(self.peers.stop)
        self.env = dict(os.environ, PATHWELL_TEST_CONNECT_TO=self.peers.settings["connect_to"],
                        PATHWELL_TEST_CA_FILE=self.peers.settings["ca_file"])

    def diagnose(self, proxy, connect_to=None):
        env = dict(self.env)
        if connect_to:
            env["PATHWELL_TEST_CONNECT_TO"] = connect_to
        started = time.monotonic()
        answer = run_driver([call_line("tessera_diagnose", json.dumps({"proxy": proxy}))], env=env)[0]
        return answer, time.monotonic() - started

    def test_each_outcome_reaches_the_page_in_its_item(self):
        tinyproxy = self.peers.command("proxy", {"kind": "tinyproxy", "outgoing": "127.0.0.2"})["port"]
        microsocks = self.peers.command("proxy", {"kind": "microsocks", "outgoing": "127.0.0.3"})["port"]
        # The relay's host sent to a loopback port that nobody listens on.
        relay_host = self.peers.settings["hosts"]["relay"]
        with_dead_relay = ",".join(
            f"{relay_host}:443:127.0.0.1:{free_port()}" if e.startswith(relay_host + ":") else e
            for e in self.peers.settings["connect_to"].split(","))

        rows = [
            # what, relay reply, shop reply, proxy, connect-to, relay item, shop item, peer address
            ("204 and 503", {"status": 204}, {"status": 503, "body": '{"status":"down"}'}, "", None,
             item("中转服务", True, "HTTP 204"), item("云栈商城", False, "HTTP 503"), "127.0.0.1"),
            ("301 not followed", {"status": 301, "headers": [["Location", "/elsewhere"]]}, {"status": 200}, "",
             None, item("中转服务", False, "HTTP 301"), item("云栈商城", True, "HTTP 200"), "127.0.0.1"),
            ("relay refused, shop still asked", None, {"status": 204}, "", with_dead_relay,
             item("中转服务", False, CONNECT_FAILED), item("云栈商城", True, "HTTP 204"), "127.0.0.1"),
            ("endless body after the head", {"status": 200, "chunked": True, "generated": ENDLESS},
             {"status": 200, "generated": ENDLESS}, "", None,
             item("中转服务", True, "HTTP 200"), item("云栈商城", True, "HTTP 200"), "127.0.0.1"),
            ("through tinyproxy", {"status": 200}, {"status": 204}, f"http://127.0.0.1:{tinyproxy}", None,
             item("中转服务", True, "HTTP 200"), item("云栈商城", True, "HTTP 204"), "127.0.0.2"),
            ("through microsocks", {"status": 200}, {"status": 204}, f" socks5h://127.0.0.1:{microsocks} ", None,
             item("中转服务", True, "HTTP 200"), item("云栈商城", True, "HTTP 204"), "127.0.0.3"),
        ]
        for what, relay, shop, proxy, connect_to, relay_item, shop_item, peer in rows:
            with self.subTest(what):
                if relay:
                    self.peers.route("relay", "/health", **relay)
                self.peers.route("shop", "/health", **shop)
                before = {site: len(self.peers.requests(site)) for site in ("relay", "shop")}
                answer, took = self.diagnose(proxy, connect_to)
                self.assertTrue(answer["ok"], answer)
                items = answer["value"]
                # Keys in their order, whole milliseconds.
                self.assertEqual([list(i) for i in items], [["service", "ok", "latencyMs", "detail"]] * 2)
                for i in items:
                    self.assertIsInstance(i["latencyMs"], int)
                    self.assertGreaterEqual(i["latencyMs"], 0)
                    i["latencyMs"] = None
                self.assertEqual(items, [relay_item, shop_item])
                self.assertLess(took, REQUEST_TIMEOUT)
                # One plain GET of each health address that could be reached, nothing else.
                for site, reached in (("relay", relay is not None), ("shop", True)):
                    seen = self.peers.requests(site)[before[site]:]
                    self.assertEqual([(m, t) for m, t, _ in seen], [("GET", "/health")] if reached else [])
                    self.assertTrue(all(p == peer for _, _, p in seen), seen)

    def test_an_unusable_proxy_is_the_answer_and_nothing_is_asked(self):
        rows = [
            ("http://user@127.0.0.1:7890", "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理"),
            ("127.0.0.1:7890", "代理格式应为http://地址:端口或socks5://地址:端口"),
        ]
        for proxy, message in rows:
            with self.subTest(proxy):
                answer, _ = self.diagnose(proxy)
                self.assertEqual(answer, {"seq": 0, "ok": False, "error": message})
        self.assertEqual(self.peers.requests("relay") + self.peers.requests("shop"), [])


if __name__ == "__main__":
    unittest.main()
