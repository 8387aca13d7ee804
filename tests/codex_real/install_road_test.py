"""The installation of the real Codex release package through bridge-driver: the package made from the npm
package's platform folder (release_package.py) is the latest release of the fake GitHub, with its real size
and digest; tessera_install downloads, checks and unpacks it, and the installed tool runs."""

import filecmp
import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import release_package
from codex_tool import CODEX, MISSING, PACKAGE_DIR, Observations, package_version
from pysupport.events import EVENT_WAIT
from pysupport.road import DRIVER, Program

HERE = Path(__file__).resolve().parent

FEED = os.environ.get("FAKE_RELEASE_FEED", "")
CACHE = Path(os.environ.get("CODEX_PACKAGE_CACHE") or Path(tempfile.gettempdir()) / "codex-package-cache")
OBSERVED = Observations("install")


def tree(root):
    """Every file below root with its size and whether it may be run."""
    return {str(p.relative_to(root)): (p.stat().st_size, os.access(p, os.X_OK))
            for p in sorted(root.rglob("*")) if p.is_file()}


@unittest.skipUnless(CODEX.exists(), MISSING)
@unittest.skipUnless(DRIVER and FEED, "BRIDGE_DRIVER or FAKE_RELEASE_FEED is not set")
class RealPackageInstall(unittest.TestCase):
    def test_installs_the_release_package_and_the_installed_tool_runs(self):
        version = package_version()
        tag = f"rust-v{version}"
        package = release_package.build(PACKAGE_DIR, CACHE)
        OBSERVED.step("package", True, f"{package.name}: {package.stat().st_size} bytes at zstd level "
                                       f"{release_package.LEVEL}")

        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        home = Path(tmp.name) / "home"
        home.mkdir()
        feed = subprocess.Popen([FEED, tag, str(package)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        settings = json.loads(feed.stdout.readline())
        env = dict(os.environ, HOME=str(home), PATHWELL_TEST_CONNECT_TO=settings["connect_to"],
                   PATHWELL_TEST_CA_FILE=settings["ca_file"])

        program = Program(env)
        answer = program.call("tessera_install", {"proxy": ""})
        runtime = program.value("tessera_runtime")
        program.close()
        out, _ = feed.communicate(timeout=EVENT_WAIT)
        OBSERVED.step("tessera_install", answer.get("ok"), json.dumps(answer, ensure_ascii=False))
        self.assertEqual(answer, {"seq": 0, "ok": True, "value": {"version": tag}})
        self.assertTrue(runtime["cliInstalled"])
        hosts = [host for host, _, _ in json.loads(out.strip().splitlines()[-1])["requests"]]
        self.assertEqual(hosts, ["api.github.com", "github.com", "release-assets.githubusercontent.com"])

        codex_home = home / ".kovo-assistant" / "codex"
        current = json.loads((codex_home / "current.json").read_text())
        self.assertEqual(current["version"], tag)
        release = codex_home / "releases" / current["id"]
        # The release holds exactly the package's files, byte for byte, the programs runnable.
        self.assertEqual(tree(release), tree(PACKAGE_DIR))
        _, mismatch, errors = filecmp.cmpfiles(release, PACKAGE_DIR, list(tree(PACKAGE_DIR)), shallow=False)
        self.assertEqual((mismatch, errors), ([], []))

        # Codex keeps its helper programs out of the system's temporary folder, where this home is.
        private_tmp = Path(tmp.name) / "codex-tmp"
        private_tmp.mkdir()
        ran = subprocess.run([str(release / "bin" / "codex"), "--version"], capture_output=True, text=True,
                             env={"HOME": str(home), "TMPDIR": str(private_tmp), "PATH": "/usr/bin:/bin"},
                             stdin=subprocess.DEVNULL, timeout=EVENT_WAIT)
        OBSERVED.step("installed codex --version", ran.returncode == 0, (ran.stdout + ran.stderr).strip())
        self.assertEqual((ran.returncode, ran.stdout.strip()), (0, f"codex-cli {version}"))


if __name__ == "__main__":
    unittest.main()
