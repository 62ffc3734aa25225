"""Disaster recovery against the real service: the configuration file is lost, `zolvactl
restore config` rebuilds it from the copies the service keeps on its drives, and the service's
next start brings the drive groups and virtual drives back as they were."""

import json
import os
import re
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from e2e_common import CTL, ctl, free_port, make_machine, start_server


CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")
HEADER = 4096
MIB = 1 << 20
REFUSED = ("Restore config failed: Please stop the zolva service before restoring the config, "
           "and restart the zolva service after restored the config.")


def run_ctl(srv, *args):
    r = ctl(srv.port, srv.machine, *args, timeout=120)
    assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr)
    return r


def ctl_json(srv, *args):
    return json.loads(run_ctl(srv, *args, "--format", "json").stdout)["Result"]


def restore(machine, *args, stdin=""):
    env = dict(os.environ, ZOLVA_SIMHOST=str(machine), TZ="UTC")
    # A port of its own: a service of another machine answering the default one is no concern.
    return subprocess.run([CTL, "restore", "config", *args, "--daemon-port", str(free_port())],
                          input=stdin, env=env, capture_output=True, text=True, timeout=120)


def disk_names(machine):
    """Disk id ("nvme:nvme0", "os", ...) -> its \\\\.\\PhysicalDriveN name now."""
    state = json.loads((machine / "state.json").read_text())
    return {k: "\\\\.\\PhysicalDrive%d" % v for k, v in state["disk_numbers"].items()}


def bindings(machine):
    state = json.loads((machine / "state.json").read_text())
    return {k: v["binding"] for k, v in state.get("nvme_bindings", {}).items()}


def violations(machine):
    """Device-level calls the simulated machine refused as malformed (the journal's record)."""
    with open(machine / "journal.jsonl") as journal:
        return [line for line in journal if '"violation"' in line]


def copy_offset(image):
    """Where the service puts a drive's copy: its size rounded down to 4096, less 64 MiB."""
    return (os.path.getsize(image) // 4096 * 4096) - 64 * MIB


def read_copy(image):
    """(header bytes, configuration bytes) of the copy on a drive image."""
    with open(image, "rb") as f:
        f.seek(copy_offset(image))
        header = f.read(HEADER)
        length = int.from_bytes(header[56:60], "little")
        return header, f.read(length)


def write_copy(image, header, config):
    with open(image, "r+b") as f:
        f.seek(copy_offset(image))
        f.write(header + config)


def build_array(srv, vd_sizes, pd_size=None):
    """PDs from the machine's three NVMe drives (of pd_size each when given), a RAID5 group over
    them, its virtual drives."""
    nvmes = ctl_json(srv, "list", "nvme_drive")
    assert len(nvmes) == 3, nvmes
    restricted = ["--size", pd_size] if pd_size else []
    run_ctl(srv, "create", "pd", "-q", *restricted, *sorted(n["NQN"] for n in nvmes))
    run_ctl(srv, "create", "dg", "-q", "-f", "RAID5", "0-2")
    for size in vd_sizes:
        run_ctl(srv, "create", "vd", "-f", "0", size)


def snapshot(srv):
    """What an administrator sees of the array."""
    pds = ctl_json(srv, "list", "pd")
    vds = ctl_json(srv, "list", "vd")
    return {
        "pd": sorted(pds, key=lambda p: p["PdId"]),
        "dg": ctl_json(srv, "list", "dg"),
        "vd": sorted(vds, key=lambda v: (v["DgId"], v["VdId"])),
        "describe_dg": ctl_json(srv, "describe", "dg", "0"),
    }


def wait_snapshot(srv, want, timeout=60):
    """The service's view once its drives are back (they rejoin when it binds them again)."""
    deadline = time.time() + timeout
    while True:
        got = snapshot(srv)
        if got == want or time.time() > deadline:
            return got
        time.sleep(0.5)


def config_uuid(config):
    """The configuration UUID as the restore prints it: the bytes of both halves, low first."""
    raw = (config.uuid_low.to_bytes(8, "little") + config.uuid_high.to_bytes(8, "little")).hex()
    return "-".join((raw[0:8], raw[8:12], raw[12:16], raw[16:20], raw[20:32]))


def load_conf(zvapi, path):
    """The configuration of a zolva.conf: the service's file ends in a seal, which a reader
    takes for an unknown field and which is no part of the configuration."""
    config = zvapi.ZolvaConfig()
    config.ParseFromString(path.read_bytes())
    config.DiscardUnknownFields()
    return config


def identities(config):
    """Ids, uuids and sizes of everything a configuration holds."""
    return {
        "uuid": (config.uuid_low, config.uuid_high),
        "pd": {i: (p.guid, p.uuid, p.dg_id) for i, p in config.pd_map_v3.items()},
        "dg": {i: (g.uuid, g.mode, g.block_num, dict(g.physical_drives_map),
                   {j: (v.uuid, v.block_offset, v.block_num, v.nqn)
                    for j, v in g.virtual_drives_map.items()})
               for i, g in config.dg_map.items()},
    }


@pytest.fixture
def machine(tmp_path):
    return make_machine(tmp_path / "simhost", nvme=3, nvme_size=256 * MIB)


@pytest.fixture
def servers():
    started = []
    yield started
    for srv in started:
        if srv.proc.poll() is None:
            srv.stop()


def stop(srv):
    assert srv.stop() == 0, srv.output()


def test_lost_configuration_comes_back_from_the_drives(machine, servers, zvapi):
    srv = start_server(machine)
    servers.append(srv)
    build_array(srv, ["40MiB", "24MiB"])
    before = snapshot(srv)
    assert [p["State"] for p in before["pd"]] == ["ONLINE"] * 3, before["pd"]
    assert [v["State"] for v in before["vd"]] == ["OPTIMAL"] * 2, before["vd"]
    # Refused while the service runs, even asked on a port where it does not answer.
    r = restore(machine, "--auto")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (9, REFUSED), r.stdout + r.stderr
    assert set(bindings(machine).values()) == {"product"}
    stop(srv)

    conf = machine / CONF
    lost = load_conf(zvapi, conf)  # the shutdown's save: the newest copy on every drive
    conf.unlink()
    r = restore(machine, stdin="1\ny\n")
    assert r.returncode == 0, r.stdout + r.stderr
    # The drives were moved off the product's driver and read as plain disks.
    assert set(bindings(machine).values()) == {"inbox"}
    names = disk_names(machine)
    # One copy per drive, all from the same save: the one the file held.
    found = re.findall(r"^(\d+): Device (\S+), UUID %s, Epoch %d, Time (.+)$" % (
        config_uuid(lost), lost.config_epoch), r.stdout, re.M)
    assert sorted(d for _, d, _ in found) == sorted(names["nvme:nvme%d" % i] for i in range(3))
    assert [int(i) for i, _, _ in found] == [0, 1, 2] and len({t for _, _, t in found}) == 1
    lines = "".join("%s: Device %s, UUID %s, Epoch %d, Time %s\n" % (
        i, d, config_uuid(lost), lost.config_epoch, t) for i, d, t in found)
    assert r.stdout == ("Found the following configs:\n" + lines +
                        "Please select one config to restore (0-2): "
                        "Restore to C:\\Program Files\\Quorvantine\\conf\\zolva.conf (y/N)?: "
                        "Drive keys are not kept on the drives: enter the keys of "
                        "self-encrypting drives again with 'zolvactl edit config sed'.\n")
    assert "Skip %s: no config found\n" % names["os"] in r.stderr
    assert r.stderr.endswith("Restore config zolva.conf successfully.\n")
    assert conf.stat().st_mode & 0o777 == 0o600
    assert load_conf(zvapi, conf) == lost

    srv = start_server(machine)
    servers.append(srv)
    assert wait_snapshot(srv, before) == before
    # The service bound its drives again and keeps the same objects.
    assert set(bindings(machine).values()) == {"product"}
    assert identities(load_conf(zvapi, conf)) == identities(lost)
    assert violations(machine) == []


def test_restore_takes_the_newest_valid_copy(machine, servers, zvapi):
    srv = start_server(machine)
    servers.append(srv)
    build_array(srv, ["40MiB"])
    images = [machine / "images" / ("nvme%d.img" % i) for i in range(3)]
    older = read_copy(images[1])
    time.sleep(1.1)  # the next saves' copies carry a later write time
    run_ctl(srv, "create", "vd", "-f", "0", "24MiB")
    stop(srv)

    conf = machine / CONF
    lost = load_conf(zvapi, conf)
    conf.unlink()
    # Drive 0: the newest copy, damaged; drive 1: a copy from before the second virtual drive;
    # drive 2: the newest copy.
    header, config = read_copy(images[0])
    spoiled = bytearray(config)
    spoiled[len(spoiled) // 2] ^= 0xFF
    write_copy(images[0], header, bytes(spoiled))
    write_copy(images[1], *older)

    r = restore(machine, "--auto")
    assert r.returncode == 0, r.stdout + r.stderr
    names = disk_names(machine)
    assert ("Skip %s: config CRC mismatch (%d != %d)\n" % (
        names["nvme:nvme0"], zlib.crc32(bytes(spoiled)), zlib.crc32(config))) in r.stderr
    copies = {m.group(2): (int(m.group(1)), int(m.group(3)), m.group(4)) for m in re.finditer(
        r"^(\d+): Device (\S+), UUID [0-9a-f-]{36}, Epoch (\d+), Time (.+)$", r.stdout, re.M)}
    assert set(copies) == {names["nvme:nvme1"], names["nvme:nvme2"]}, r.stdout
    old, new = copies[names["nvme:nvme1"]], copies[names["nvme:nvme2"]]
    assert new[1] == lost.config_epoch and old[1] < new[1] and old[2] < new[2], r.stdout
    assert re.search(r"^Automatically selected %d: Device %s, UUID [0-9a-f-]{36}, Epoch %d, " % (
        new[0], re.escape(names["nvme:nvme2"]), new[1]), r.stdout, re.M), r.stdout
    assert "Restore to C:\\Program Files\\Quorvantine\\conf\\zolva.conf\n" in r.stdout
    # The newest configuration, with both virtual drives (the service's start from such a file
    # is the test above).
    restored = load_conf(zvapi, conf)
    assert restored == lost and len(restored.dg_map[0].virtual_drives_map) == 2
    assert violations(machine) == []


def copy_at(image, offset):
    """(header, configuration bytes) of a copy at a byte offset of an image, or None."""
    with open(image, "rb") as f:
        f.seek(offset)
        header = f.read(HEADER)
        if not header.startswith(b"ZolvaTech Magic\0"):
            return None
        return header, f.read(int.from_bytes(header[56:60], "little"))


def test_restricted_drives_are_restored(machine, servers, zvapi):
    srv = start_server(machine)
    servers.append(srv)
    build_array(srv, ["40MiB"], pd_size="100MiB")
    before = snapshot(srv)
    assert [p["Capacity"] for p in before["pd"]] == [100 * MIB] * 3, before["pd"]
    stop(srv)
    conf = machine / CONF
    lost = load_conf(zvapi, conf)
    images = [machine / "images" / ("nvme%d.img" % i) for i in range(3)]
    for image in images:
        # The copy the service reads at start-up, right behind the usable size, and the one the
        # restore finds: the same bytes.
        kept = copy_at(image, 100 * MIB)
        assert kept is not None and copy_at(image, copy_offset(image)) == kept
    conf.unlink()

    r = restore(machine, "--auto")
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(re.findall(r"^\d+: Device .*, UUID %s, Epoch %d, " % (
        config_uuid(lost), lost.config_epoch), r.stdout, re.M)) == 3, r.stdout + r.stderr
    assert load_conf(zvapi, conf) == lost

    srv = start_server(machine)
    servers.append(srv)
    assert wait_snapshot(srv, before) == before
    assert identities(load_conf(zvapi, conf)) == identities(lost)
    # A deleted drive leaves neither copy behind for a later restore.
    run_ctl(srv, "delete", "vd", "-f", "0", "0")
    run_ctl(srv, "delete", "dg", "0")
    run_ctl(srv, "delete", "pd", "2")
    assert copy_at(images[2], 100 * MIB) is None
    assert copy_at(images[2], copy_offset(images[2])) is None
    assert violations(machine) == []
