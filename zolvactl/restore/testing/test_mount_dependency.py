"""zolvactl update mount_dependency against a fixture fstab and sysfs tree, with fake dmsetup
and systemctl first on PATH."""
import json
import os
import subprocess

import pytest

from harness import FakeService
from restore_env import TOOL

DROPIN = "[Unit]\nBindsTo=zolva.service\nAfter=zolva.service\n"

FSTAB = """# <file system> <mount point> <type> <options> <dump> <pass>
UUID=ab12 /data/vol1 ext4 defaults 0 2
/dev/zvd0 /srv/my-data xfs defaults 0 0
/dev/dm-3 /mnt/cache\\040vol xfs defaults 0 0
/dev/dm-4 /mnt/plain xfs defaults 0 0
/dev/sda1 /boot ext4 defaults 0 1
LABEL=x /label ext4 defaults 0 0
tmpfs /tmp tmpfs defaults 0 0
"""


def fake_program(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    (root / "etc/systemd/system").mkdir(parents=True)
    (root / "dev/disk/by-uuid").mkdir(parents=True)
    (root / "sys/dev/block").mkdir(parents=True)
    (root / "sys/devices/virtual/block/zvd2").mkdir(parents=True)
    for dev in ("zvd0", "zvd1", "dm-3", "dm-4", "sda1"):
        (root / "dev" / dev).write_text("")
    os.symlink("../../zvd1", root / "dev/disk/by-uuid/ab12")
    os.symlink("../../devices/virtual/block/zvd2", root / "sys/dev/block/253:2")
    (root / "etc/fstab").write_text(FSTAB)
    # Leftovers: an exact drop-in of a mount point gone from the table, and a hand-made one.
    old = root / "etc/systemd/system/old.mount.d"
    old.mkdir()
    (old / "override.conf").write_text(DROPIN)
    keep = root / "etc/systemd/system/keep.mount.d"
    keep.mkdir()
    (keep / "override.conf").write_text(DROPIN + "\n")

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_program(bin_dir, "dmsetup",
                 'case "$2" in\n'
                 '  /dev/dm-3) echo "0 2097152 stripecache 253:1 253:2 4096";;\n'
                 '  /dev/dm-4) echo "0 2097152 linear 253:2 0";;\n'
                 '  *) echo "Device does not exist." >&2; exit 1;;\n'
                 'esac\n')
    fake_program(bin_dir, "systemctl",
                 'echo "$@" >> "%s"\nexit ${SYSTEMCTL_STATUS:-0}\n' % (tmp_path / "systemctl.log"))

    service = FakeService(tmp_path / "service", {})
    env = dict(os.environ)
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(proxy, None)
    env.update({"ZOLVA_ROOT": str(root), "PATH": "%s:%s" % (bin_dir, env["PATH"]),
                "ZOLVA_SIMHOST": str(tmp_path / "machine")})
    subprocess.run([os.environ.get("ZOLVA_SIMHOST_BIN", "zolva-simhost"), "init",
                    str(tmp_path / "machine"), "--nvme", "0"], check=True, capture_output=True)

    def run(*args, extra_env=None):
        e = dict(env, **(extra_env or {}))
        return subprocess.run([TOOL, "update", "mount_dependency", *args, "--daemon-port",
                               str(service.port)], capture_output=True, text=True, env=e,
                              timeout=120)

    class Tree:
        pass
    t = Tree()
    t.root, t.run, t.log, t.env = root, run, tmp_path / "systemctl.log", env
    yield t
    service.stop()


DEPENDED = ["/data/vol1", "/srv/my-data", "/mnt/cache vol"]


def test_drop_ins_follow_the_table(tree):
    r = tree.run()
    assert r.returncode == 0, r.stderr
    system = tree.root / "etc/systemd/system"
    assert (system / "data-vol1.mount.d/override.conf").read_text() == DROPIN
    assert (system / "srv-my\\x2ddata.mount.d/override.conf").read_text() == DROPIN
    assert (system / "mnt-cache\\x20vol.mount.d/override.conf").read_text() == DROPIN
    assert oct(os.stat(system / "data-vol1.mount.d/override.conf").st_mode & 0o777) == "0o644"
    assert not (system / "old.mount.d").exists()
    assert (system / "keep.mount.d/override.conf").read_text() == DROPIN + "\n"
    assert not (system / "mnt-plain.mount.d").exists()
    assert r.stderr.splitlines() == [
        "Update mount dependency successfully.",
        "Update mount dependency Added mount point: /data/vol1 successfully.",
        "Update mount dependency Added mount point: /srv/my-data successfully.",
        "Update mount dependency Added mount point: /mnt/cache vol successfully.",
        "Update mount dependency Removed mount point: /old successfully.",
    ]
    assert tree.log.read_text() == "daemon-reload\n"

    # A second run adds the same and removes nothing.
    r = tree.run("--format", "json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["Result"] == {"DependedMountPoints": DEPENDED, "RemovedDependencies": []}
    assert doc["ErrorCode"] == 0


def test_removed_from_the_table(tree):
    assert tree.run().returncode == 0
    (tree.root / "etc/fstab").write_text("UUID=ab12 /data/vol1 ext4 defaults 0 2\n")
    r = tree.run("--format", "json")
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)["Result"]
    assert result["DependedMountPoints"] == ["/data/vol1"]
    assert sorted(result["RemovedDependencies"]) == ["/mnt/cache vol", "/srv/my-data"]
    system = tree.root / "etc/systemd/system"
    assert sorted(p.name for p in system.iterdir()) == ["data-vol1.mount.d", "keep.mount.d"]


def test_reload_failure_is_the_error(tree):
    r = tree.run(extra_env={"SYSTEMCTL_STATUS": "1"})
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "Update mount dependency failed: exit status 1"


def test_missing_table_and_arguments(tree):
    r = tree.run("x")
    assert r.returncode == 3
    assert "Update mount dependency failed: Requires no argument" in r.stderr
    (tree.root / "etc/fstab").unlink()
    r = tree.run()
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == (
        "Update mount dependency failed: open /etc/fstab: No such file or directory")
    assert not tree.log.exists()


def test_needs_the_service(tree):
    r = subprocess.run([TOOL, "update", "mount_dependency", "--daemon-port", "1"],
                       capture_output=True, text=True,
                       env=tree.env, timeout=120)
    assert r.returncode == 9
    assert "ZOLVA service is not running" in r.stderr
