"""A simulated machine with configuration copies on its drives, for the restore tests.

Programs come from the environment that ctest sets: ZOLVACTL_BIN, ZOLVA_SIMHOST_BIN,
ZOLVACTL_WRITE_COPY, FAKE_ZOLVA_SERVER."""
import json
import os
import subprocess
from pathlib import Path

from harness import FakeService, ReservedPort
from leak_check import leak_check_env

TOOL = os.environ.get("ZOLVACTL_BIN", "zolvactl")
SIMHOST = os.environ.get("ZOLVA_SIMHOST_BIN", "zolva-simhost")
WRITE_COPY = os.environ.get("ZOLVACTL_WRITE_COPY", "zolvactl_write_copy")

CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")


def config_json(epoch, dgs=1, uuid_low=0x2123456789ABCDEF, uuid_high=0x3FEDCBA987654321):
    return {
        "config_ver": 4,
        "config_epoch": str(epoch),
        "uuid_low": str(uuid_low),
        "uuid_high": str(uuid_high),
        "dg_map": {str(i): {"dg_id": i, "name": f"dg{i}", "mode": "DGM_RAID5",
                            "block_num": "1000"} for i in range(dgs)},
    }


class Machine:
    def __init__(self, tmp: Path, nvme=3, scsi=1):
        self.tmp = tmp
        self.dir = tmp / "machine"
        subprocess.run([SIMHOST, "init", str(self.dir), "--nvme", str(nvme), "--nvme-size",
                        "256M", "--scsi", str(scsi), "--scsi-size", "256M"],
                       check=True, capture_output=True,
                       env=leak_check_env(SIMHOST, ["init"]))
        self.env = dict(os.environ)
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ProgramFiles"):
            self.env.pop(proxy, None)
        self.env.update({"ZOLVA_SIMHOST": str(self.dir), "TZ": "UTC"})
        # The restore refuses while a service answers on its daemon port: no one may.
        self.reserved = ReservedPort()
        self.port = self.reserved.port
        self.services = []

    def simhost(self, *args):
        return subprocess.run([SIMHOST, "--machine", str(self.dir), *args], check=True,
                              capture_output=True, text=True,
                              env=leak_check_env(SIMHOST, args)).stdout

    def bind_product(self, *names):
        for i, name in enumerate(names):
            self.simhost("set", "state.nvme_bindings.%s=%s" % (
                name, json.dumps({"binding": "product", "instance": i})))

    def bindings(self):
        state = json.loads((self.dir / "state.json").read_text())
        return {k: v["binding"] for k, v in state.get("nvme_bindings", {}).items()}

    def write_copy(self, image, config, time, mode=None):
        """Writes a copy onto images/<image>.img; returns the serialised configuration."""
        expect = self.tmp / f"expect-{image}.bin"
        argv = [WRITE_COPY, str(self.dir / "images" / f"{image}.img"), json.dumps(config),
                str(time)]
        if mode:
            argv.append(mode)
        subprocess.run(argv + ["--expect", str(expect)], check=True,
                       env=leak_check_env(WRITE_COPY, [mode or ""]))
        return expect.read_bytes()

    def disk_names(self):
        """Disk id -> \\\\.\\PhysicalDriveN of the disks numbered now."""
        state = json.loads((self.dir / "state.json").read_text())
        return {k: "\\\\.\\PhysicalDrive%d" % v for k, v in state["disk_numbers"].items()}

    def restore(self, *args, stdin="", env=None):
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.run([TOOL, "restore", "config", *args, "--daemon-port", str(self.port)],
                              input=stdin, capture_output=True, text=True, env=run_env,
                              timeout=120)

    def conf(self):
        return self.dir / CONF

    def service(self, env):
        fake = FakeService(self.tmp / f"service{len(self.services)}", {}, env=env)
        self.services.append(fake)
        return fake

    def close(self):
        for s in self.services:
            s.stop()
        self.reserved.close()
