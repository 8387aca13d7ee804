#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/, from the repository's test data and a
few records of each format. Usage: seeds.py ROOT OUT"""
import io
import json
import lzma
import pathlib
import struct
import subprocess
import sys
import tarfile

root = pathlib.Path(sys.argv[1])
out = pathlib.Path(sys.argv[2])


def put(target, name, data):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# URL parser: every WPT input, with its base before a NUL.
for i, case in enumerate(c for c in json.loads((root / "tests/data/url/urltestdata.json").read_text()) if isinstance(c, dict)):
    base = case.get("base")
    put("url", f"wpt-{i}", (base + "\0" if base else "") + case["input"])

# TOML: the configurations the editor is tested on.
for path in sorted((root / "tests/data/codex/corpus").glob("*.toml")):
    put("toml", path.name, path.read_bytes())

# JSON: the built-in model catalogue and a few shapes.
catalogue = (root / "src/tessera/codex/builtin_model_catalog.json").read_bytes()
put("json", "catalogue", catalogue)
for i, text in enumerate(['{"a":[1,-0,1.5e3,"\\u00e9\\ud83d\\ude00",null,true]}', "[[[[]]]]", '"x"', "18446744073709551615"]):
    put("json", f"shape-{i}", text)

# Relay answers: the path bit and the status less 100 in two bytes, then the body.
def status(code, path_bit):
    n = code - 100
    return bytes([((n >> 8) << 1) | path_bit, n & 0xFF])

for i, body in enumerate([
    '{"code":0,"data":{"items":[{"id":1,"name":"k","status":"active","key":"sk-1","group":{"name":"g","platform":"openai"}}],"total":1}}',
    '{"code":"TOKEN_REVOKED","message":"x"}',
    '{"code":0,"data":{"user":{"id":1,"email":"a@b.c","balance":1.5},"access_token":"a","refresh_token":"r","expires_in":3600}}',
]):
    put("relay", f"answer-{i}", status(200, 1) + body.encode())
put("relay", "revoked", status(401, 1) + b'{"reason":"TOKEN_REVOKED"}')
put("relay", "catalogue", status(200, 0) + catalogue)
put("relay", "list", status(200, 0) + b'{"data":[{"id":"gpt-5.5"},{"id":"gpt-5.4"}]}')

# Records: the first byte picks the reader (marker, cipher, envelope, saved session, restore record).
session = '{"accessToken":"a","refreshToken":null,"expiresAt":1,"proxy":"","apiOrigin":"https://api.example"}'
for i, text in enumerate([
    '\0{"schemaVersion":1,"scope":"s","enabled":true,"generation":"g"}',
    '\1{"schemaVersion":1,"ciphertext":"QQ=="}',
    '\2{"schemaVersion":1,"generation":"g","session":' + session + "}",
    "\3" + session,
    '\4{"id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","original":"model = \\"x\\"\\n","installed_hash":"'
    + "0" * 64 + '","previous_hash":null,"auth_captured":true,"original_auth":null,"installed_auth_hash":null}',
    '\4{"id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","original":null,"installed_hash":"'
    + "1" * 64 + '","previous_hash":"' + "2" * 64 + '","auth_captured":true,"original_auth":"{}",'
    '"installed_auth_hash":"' + "3" * 64 + '","previous_auth_hash":"' + "4" * 64 + '"}',
]):
    put("records", f"record-{i}", text)

# Set-Cookie values.
for i, text in enumerate([
    "flarum_session=abc; Path=/; Secure; HttpOnly; SameSite=Lax",
    "remember=1; Max-Age=3600; Domain=forum.example; Expires=Wed, 21 Oct 2026 07:28:00 GMT",
    "a=b; expires=Thu, 01-Jan-1970 00:00:01 GMT; path=/x",
]):
    put("cookie", f"cookie-{i}", text)

# Sign-on answers, the forum's callback page and a callback address.
for i, text in enumerate([
    '{"code":0,"data":{"redirect":"https://shop.example/auth/callback?code=abc&state=state-1234"}}',
    '{"status_code":0,"data":{"token":"t"}}',
    '<script>window.close(); window.opener.app.authenticationComplete({"loggedIn":true});</script>',
    "https://shop.example/auth/callback?state=state-1234&code=0123456789abcdef0123456789abcdef&flow=login",
]):
    put("sign_on", f"answer-{i}", text)

# Update: a manifest, and package bytes with a signature (as a manifest carries it) made by the target's
# own key pair, whose secret half was discarded after signing.
manifest = {"version": "1.2.3", "notes": "n", "pub_date": "2026-01-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": "https://kovo.example/download/1.2.3/pathwell_1.2.3_amd64.deb",
                                           "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHg="}}}
put("update", "manifest", json.dumps(manifest))
put("update", "signed", "package bytes\0" + "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUMHJ2eEl3TkhEcHROWEdZQzlUNlpPN2Vnc2h3Z05VN3oxZjArWkU4cFFmTW9LMnFmTW54ZzBsWUZraFVxUXRqcEprb1gyc2xoNG1CUkJsVk5rRlNIVHhtdTJhaURIZmdvPQp0cnVzdGVkIGNvbW1lbnQ6IGZ1enogc2VlZAp6K0lTM3dCRzlvOTNKdm80dXp5OGh5V2VQWlZ2bjF4TWQ0T2hPdW5EK1E3Y2FNRmlLck85dStDcWhWTmRRckIvOFl3S1VkM0dyVEY2d3pTZ0dJRDlBdz09Cg==")

# A Debian package as CPack writes it: the format member, control.tar.gz with the control file, data.tar.gz.
def ar_member(name, data):
    header = f"{name:<16}{0:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}`\n".encode()
    return header + data + (b"\n" if len(data) % 2 else b"")

def tar_gz(members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()

control = b"Package: pathwell\nVersion: 1.2.3\nArchitecture: amd64\nDescription: seed\n a package\n"
put("update", "package", b"!<arch>\n" + ar_member("debian-binary", b"2.0\n")
    + ar_member("control.tar.gz", tar_gz([("./control", control)])) + ar_member("data.tar.gz", tar_gz([])))

# Tar streams: a folder, files, a pax header, a long name, and the same compressed for the zstd target.
def tar_bytes(fmt, members):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o755
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()

package = [("codex-package/", None), ("codex-package/bin/", None), ("codex-package/bin/codex", b"#!/bin/sh\n"),
           ("codex-package/package.json", b'{"version":"0.1.0"}')]
tars = {
    "ustar": tar_bytes(tarfile.USTAR_FORMAT, package),
    "gnu-long": tar_bytes(tarfile.GNU_FORMAT, package + [("codex-package/" + "n" * 120, b"x")]),
    "pax": tar_bytes(tarfile.PAX_FORMAT, package + [("codex-package/é" + "p" * 120, b"y" * 600)]),
}
for name, data in tars.items():
    put("tar", name, data)
    put("zstd", name, subprocess.run(["zstd", "-q", "-c"], input=data, check=True, capture_output=True).stdout)

# The update package with its control member in dpkg-deb's other forms: plain, xz (its default) and zstd.
control_tar = tar_bytes(tarfile.GNU_FORMAT, [("./", None), ("./control", control)])
for suffix, member in (("", control_tar), (".xz", lzma.compress(control_tar)),
                       (".zst", subprocess.run(["zstd", "-q", "-c"], input=control_tar, check=True,
                                               capture_output=True).stdout)):
    put("update", "package-" + (suffix[1:] or "plain"), b"!<arch>\n" + ar_member("debian-binary", b"2.0\n")
        + ar_member("control.tar" + suffix, member) + ar_member("data.tar", b""))
