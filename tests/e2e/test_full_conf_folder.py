"""A drive's failure while the configuration folder is full outlives a crash: the save that
cannot write zolva.conf still writes the other members' copies, and the next start takes the
newest copy over the older file, so the failed member never comes back as current.

Each case has a machine of its own: PD0-PD1 form DG0 (RAID1) with VD0, PD2 is free. The
configuration folder is a small tmpfs filled to the last byte (the tests run as root); where no
file system can be mounted, every write of zolva.conf fails with ERROR_DISK_FULL instead.
"""

import errno
import json
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from e2e_common import ctl, make_machine, simhost, start_server, wait_until

NVME_COUNT = 3
NVME_SIZE = 256 << 20
FAST = 1 << 20  # sectors per emulated GPU step: the initialisation ends within a step
CONF_DIR = Path("fs/C/Program Files/Quorvantine/conf")
DISK_FULL = 112


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


class FullFolder:
    """The machine's conf folder made full, and made writable again."""

    def __init__(self, machine, tmp_path):
        self.machine = machine
        self.conf = machine / CONF_DIR
        self.aside = tmp_path / "conf-aside"
        self.mounted = False

    def fill(self):
        shutil.copytree(self.conf, self.aside)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(self.conf)],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            # No mount here: the file's writes fail as on a full disk.
            shutil.rmtree(self.aside)
            simhost(self.machine, "fault", "add", "WriteFile", "--error", str(DISK_FULL),
                    "--count", "-1", "--match", "*zolva.conf*")
            return
        self.mounted = True
        for item in self.aside.iterdir():
            shutil.copy2(item, self.conf / item.name)
        with open(self.conf / "filler", "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e

    def make_room(self):
        """The folder takes writes again (the service keeps its event store open in it)."""
        if self.mounted:
            (self.conf / "filler").unlink()
        else:
            simhost(self.machine, "fault", "clear")

    def unmount(self):
        """With the service stopped: what it wrote into the small folder goes to the real one."""
        if not self.mounted:
            return
        shutil.rmtree(self.aside)
        shutil.copytree(self.conf, self.aside)
        subprocess.run(["umount", str(self.conf)], check=True)
        self.mounted = False
        for item in self.aside.iterdir():
            shutil.copy2(item, self.conf / item.name)

    def release(self):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.conf)])
            self.mounted = False


class System:
    def __init__(self, machine):
        self.machine = machine
        self.server = start_server(machine)

    def run(self, *args, rc=0):
        r = ctl(self.server.port, self.machine, *args, timeout=120)
        assert r.returncode == rc, (f"zolvactl {' '.join(args)}: exit {r.returncode}, want {rc}\n"
                                    f"{r.stdout}\n{r.stderr}\n{self.server.output()[-4000:]}")
        return r

    def result(self, *args):
        doc = json.loads(self.run(*args, "--format", "json").stdout)
        assert doc["ErrorCode"] == 0, doc
        return doc["Result"]

    def states(self):
        pds = {p["PdId"]: p["State"] for p in self.result("list", "pd")}
        dgs = {g["DgId"]: g["State"] for g in self.result("list", "dg")}
        return pds, dgs

    def wait_until(self, what, probe, timeout=60):
        return wait_until(what, probe, timeout, lambda: self.server.output()[-4000:])

    def start(self):
        self.server = start_server(self.machine)
        # The drives are set up again once the service listens.
        self.wait_until("DG0 listed", lambda: 0 in self.states()[1])

    def stored_epochs(self, zvapi):
        """The save counter of zolva.conf and of PD0's copy."""
        conf = zvapi.ZolvaConfig.FromString((self.machine / CONF_DIR / "zolva.conf").read_bytes())
        with open(self.machine / "images" / "nvme0.img", "rb") as f:
            f.seek(NVME_SIZE - (64 << 20))
            length = int.from_bytes(f.read(4096)[56:60], "little")
            copy = zvapi.ZolvaConfig.FromString(f.read(length))
        return conf.config_epoch, copy.config_epoch

    def instance(self, pd_id):
        state = json.loads((self.machine / "state.json").read_text())
        return state["nvme_bindings"][f"nvme{pd_id}"]["instance"]


def fail_by_gpu(system):
    simhost(system.machine, "gpu", "fail-drive", str(system.instance(1)))
    return "FAILED"


def fail_by_marker(system):
    # The marker stands although it cannot be stored in the file; the call says so (1001, seen
    # as 233: some drives failed).
    r = system.run("edit", "pd", "1", "marker", "offline", rc=233)
    assert "is changed, but the change is not saved" in r.stderr, r.stderr
    return "OFFLINE"


@pytest.mark.parametrize("fail", [fail_by_gpu, fail_by_marker], ids=["gpu", "marker"])
def test_a_failure_while_the_conf_folder_is_full_survives_a_crash(tmp_path, zvapi, fail):
    machine = make_machine(tmp_path / "simhost", nvme=NVME_COUNT, nvme_size=NVME_SIZE)
    folder = FullFolder(machine, tmp_path)
    system = System(machine)
    try:
        system.run("create", "pd", "-q", *[nqn(i) for i in range(NVME_COUNT)])
        simhost(machine, "gpu", "rate", str(FAST))
        system.run("create", "dg", "-q", "-f", "RAID1", "0", "1")
        system.run("create", "vd", "0", "16MiB")
        system.wait_until("DG0 optimal", lambda: system.states()[1] == {0: "OPTIMAL"})
        assert system.server.stop() == 0, system.server.output()

        folder.fill()
        system.start()
        pds, dgs = system.states()
        assert (pds[0], pds[1], dgs[0]) == ("ONLINE", "ONLINE", "OPTIMAL")
        failed = fail(system)
        system.wait_until("PD1 out", lambda: (s := system.states()) and
                          (s[0][1], s[1][0]) == (failed, "DEGRADED"))
        assert "Failed to write config to file" in system.server.output()
        file_epoch, copy_epoch = system.stored_epochs(zvapi)
        assert copy_epoch > file_epoch

        # A crash while the folder is still full; the start cannot write the file either.
        system.server.proc.send_signal(signal.SIGKILL)
        system.server.stop()
        system.start()
        pds, dgs = system.states()
        assert (pds[0], pds[1], dgs[0]) == ("ONLINE", failed, "DEGRADED"), \
            system.server.output()[-6000:]
        # The worker's retries rewrite every member's copy about once a second, so the kill
        # can fall inside a wave of copy writes: then either member may hold the newest copy.
        assert re.search(r"is older than the configuration copy of PD[01] ",
                         system.server.output()), system.server.output()[-6000:]
        assert [v["State"] for v in system.result("list", "vd")] == ["DEGRADED"]

        # With room again the file catches up, and the failure stays through a normal restart.
        folder.make_room()
        system.wait_until("zolva.conf saved",
                          lambda: (e := system.stored_epochs(zvapi))[0] == e[1])
        assert system.server.stop() == 0, system.server.output()
        folder.unmount()
        system.start()
        pds, dgs = system.states()
        assert (pds[0], pds[1], dgs[0]) == ("ONLINE", failed, "DEGRADED"), \
            system.server.output()[-6000:]
        assert "is older than the configuration copy" not in system.server.output()
    finally:
        if system.server.proc.poll() is None:
            system.server.proc.kill()
        system.server.stop()
        folder.release()
