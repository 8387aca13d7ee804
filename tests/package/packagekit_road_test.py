"""The update through the real PackageKit: an older version of the assistant is installed, its update helper
(the release's own, from /usr/libexec/pathwell/) takes over the release package from the assistant's last step
(hand-over-driver, the program's own hand-over code), PackageKit installs it once the assistant has ended,
`dpkg -s pathwell` shows the release's version, and the helper starts the new program. Then the package is
removed again.

PackageKit and polkit run on a system bus of the test's own: dbus-daemon with a copy of the distribution's
system.conf (its policy folders included) listening on a private socket. Root only, and alone: the
installation is real and takes the dpkg lock, so a copy of the suite run from another build folder at
the same time waits for a machine-wide lock of its own. Whatever happens, the package is removed and the daemons are
ended by their ids."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from pysupport.events import EVENT_WAIT, adopt_orphans, wait_until

FEED = os.environ.get("RELEASE_FEED", "")
DRIVER = os.environ.get("HAND_OVER_DRIVER", "")
SYSTEM_CONF = Path("/usr/share/dbus-1/system.conf")
POLKITD = "/usr/lib/polkit-1/polkitd"
PACKAGEKITD = "/usr/libexec/packagekitd"
HELPER = Path("/usr/libexec/pathwell/pathwell-update-helper")
PROGRAM = Path("/usr/bin/pathwell")
OLD_VERSION = "0.0.1"
MACHINE_LOCK = "/run/lock/pathwell-packagekit-road.lock"
STARTED_OLD = "the old version started"
STARTED_NEW = "青禾云栈助手启动失败"  # the release program, started without a display


def installed_version():
    answer = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "pathwell"], capture_output=True,
                            text=True)
    if answer.returncode != 0 or not answer.stdout.startswith("install ok installed"):
        return None
    return answer.stdout.split()[-1]


def private_system_conf(socket):
    """The distribution's system.conf as a bus of our own runs it: no user switch, fork, pid file, syslog or
    activation helper, a private socket, and its include folders named absolutely."""
    text = SYSTEM_CONF.read_text()
    for element in (r"<user>.*?</user>", r"<fork\s*/>", r"<pidfile>.*?</pidfile>", r"<syslog\s*/>",
                    r"<servicehelper>.*?</servicehelper>", r"<standard_system_servicedirs\s*/>"):
        text = re.sub(element, "", text)
    text = re.sub(r"<listen>.*?</listen>", f"<listen>unix:path={socket}</listen>", text)
    return text.replace("<includedir>system.d</includedir>", f"<includedir>{SYSTEM_CONF.parent}/system.d</includedir>")


@unittest.skipUnless(FEED and DRIVER, "RELEASE_FEED or HAND_OVER_DRIVER is not set")
class PackageKitRoad(unittest.TestCase):
    def setUp(self):
        self.assertEqual(os.geteuid(), 0, "installs a package: runs as root only")
        # The machine's package database is one for every copy of this suite that runs on it (another build
        # folder's, another clone's): each waits for the one before to have removed its package. Taken first,
        # so that it is let go last, after the removal.
        machine_lock = open(MACHINE_LOCK, "a")  # held until the test ends
        self.addCleanup(machine_lock.close)
        fcntl.flock(machine_lock, fcntl.LOCK_EX)
        self.assertIsNone(installed_version(), "pathwell is installed already: the test leaves such a system alone")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        [self.release] = Path(FEED).glob("pathwell_*_amd64.deb")
        self.version = re.match(r"pathwell_(.+)_amd64\.deb", self.release.name).group(1)
        self.logs = {}
        # Removed again whatever happens (registered first, so it runs after the daemons have ended).
        self.addCleanup(self.remove_package)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        (self.root / "home").mkdir()
        (self.root / "tmp").mkdir()
        self.env.update(HOME=str(self.root / "home"), TMPDIR=str(self.root / "tmp"))
        self.env.pop("PATHWELL_TEST_INSTALLER", None)
        self.start_system_bus()

    # --- The daemons ---

    def start(self, name, argv):
        log = open(self.root / f"{name}.log", "wb")
        self.logs[name] = self.root / f"{name}.log"
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=EVENT_WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def wait_for_name(self, name):
        subprocess.run(["gdbus", "wait", "--system", "--timeout", str(int(EVENT_WAIT)), name], env=self.env,
                       check=True)

    def start_system_bus(self):
        # polkitd gives up root for a user of its own, which must reach the socket.
        self.root.chmod(0o711)
        (self.root / "bus").mkdir(mode=0o755)
        socket = self.root / "bus" / "system_bus_socket"
        (self.root / "system.conf").write_text(private_system_conf(socket))
        bus = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={self.root / 'system.conf'}",
                                "--print-address=1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.end, bus)
        address = bus.stdout.readline().strip()
        bus.stdout.close()
        self.assertTrue(address, "the private system bus did not start")
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        # PackageKit asks polkit even for root, which polkit allows without an agent.
        self.start("polkitd", [POLKITD, "--no-debug"])
        self.wait_for_name("org.freedesktop.PolicyKit1")
        # Without --keep-environment PackageKit would look for the default system bus.
        self.start("packagekitd", [PACKAGEKITD, "--keep-environment", "--disable-timer"])
        self.wait_for_name("org.freedesktop.PackageKit")

    def remove_package(self):
        if installed_version() is not None:
            subprocess.run(["dpkg", "--purge", "pathwell"], check=True, capture_output=True)
        self.assertIsNone(installed_version())

    def diagnostics(self):
        return "\n".join(f"--- {name}\n{path.read_text(errors='replace')}" for name, path in self.logs.items())

    # --- The old version ---

    def install_old_version(self):
        """The older version: the release's own helper, and in place of the program a script that says it
        was started."""
        unpacked = self.root / "release"
        subprocess.run(["dpkg-deb", "-x", str(self.release), str(unpacked)], check=True)
        old = self.root / "old"
        (old / "DEBIAN").mkdir(parents=True)
        (old / "DEBIAN/control").write_text(
            f"Package: pathwell\nVersion: {OLD_VERSION}\nArchitecture: amd64\n"
            "Maintainer: kovo <support@kovo.example>\nDescription: the older version\n of the tests\n")
        helper = old / HELPER.relative_to("/")
        helper.parent.mkdir(parents=True)
        shutil.copy2(unpacked / HELPER.relative_to("/"), helper)
        (old / "usr/bin").mkdir(parents=True)
        (old / "usr/bin/pathwell").write_text(f"#!/bin/sh\necho '{STARTED_OLD}' >&2\n")
        (old / "usr/bin/pathwell").chmod(0o755)
        package = self.root / "old.deb"
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(old), str(package)], check=True,
                       capture_output=True)
        subprocess.run(["dpkg", "-i", str(package)], check=True, capture_output=True)
        self.assertEqual(installed_version(), OLD_VERSION)

    # --- The road ---

    def test_the_release_is_installed_by_packagekit_through_the_helper_and_started(self):
        self.install_old_version()
        # Orphans come back to this process: the helper's exit status can be read once the assistant ended.
        adopt_orphans()
        output = open(self.root / "assistant.log", "wb")
        self.logs["assistant and helper"] = self.root / "assistant.log"
        assistant = subprocess.Popen([DRIVER, str(HELPER), str(PROGRAM), str(self.release), self.version],
                                     env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=output)
        output.close()
        report = assistant.stdout.readline().decode().split()
        self.assertEqual(report[:2], ["handed", "over"], f"{report}\n{self.diagnostics()}")
        helper = int(report[2])
        [folder] = list((self.root / "tmp").iterdir())
        self.assertTrue(folder.name.startswith("pathwell-update-"))
        # Nothing is installed while the assistant runs.
        self.assertEqual(installed_version(), OLD_VERSION)

        assistant.stdin.close()
        assistant.wait(timeout=EVENT_WAIT)
        assistant.stdout.close()

        def helper_ended():
            pid, status = os.waitpid(helper, os.WNOHANG)
            return [os.waitstatus_to_exitcode(status)] if pid == helper else None
        self.assertEqual(wait_until(helper_ended, what="the helper to end"), [0], self.diagnostics())

        self.assertEqual(installed_version(), self.version)
        self.assertEqual(subprocess.run(["dpkg", "--verify", "pathwell"], capture_output=True).returncode, 0)
        self.assertFalse(folder.exists())  # the package, the pipe and the folder
        # The helper started the program at its path: the release's, which (without a display) says it
        # could not start; the old script never ran.
        log = self.root / "assistant.log"
        try:
            wait_until(lambda: STARTED_NEW in log.read_text(errors="replace"), what="the new program's start")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.diagnostics()}") from None
        self.assertNotIn(STARTED_OLD, log.read_text(errors="replace"))


if __name__ == "__main__":
    unittest.main()
