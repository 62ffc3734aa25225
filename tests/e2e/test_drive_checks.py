"""What the service checks before it takes a disk or a drive setting: disks whose identity bytes
are no text, fake drives, hot-spare values, client-given uuids, the system disk, and the
replacement that cannot create its new drive.

One machine and one service serve the module; the tests run in file order on it:
nvme0 (odd model and firmware bytes), nvme1-nvme3 plain; scsi0 with a T10 designator holding
binary bytes, scsi1 plain."""

import json
import os
import subprocess
from pathlib import Path

import grpc
import pytest

from e2e_common import SIMHOST, api_call, ctl, make_machine, simhost, start_server

MIB = 1 << 20
CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")
ODD_T10 = bytes.fromhex("53494dff20444953")  # "SIM", 0xFF, " DIS"
ODD_WWID = "t10.53494DFF20444953"
ODD_MODEL = "A" * 39 + "\u00e9"  # the 40-byte field ends inside the two-byte character
REPLACEMENT = "\ufffd"


def show(machine):
    """zolva-simhost show, its lines (the odd device texts stand there as they are)."""
    run = subprocess.run([SIMHOST, "--machine", str(machine), "show"], capture_output=True,
                         check=True, timeout=60)
    return run.stdout.decode(errors="replace").splitlines()


class System:
    def __init__(self, machine, zvapi):
        self.machine = machine
        self.zvapi = zvapi
        self.server = start_server(machine)

    def restart(self):
        assert self.server.stop() == 0, self.server.output()
        self.server = start_server(self.machine)

    def run(self, *args, rc=0):
        r = ctl(self.server.port, self.machine, *args, timeout=120)
        assert r.returncode == rc, (args, r.returncode, r.stdout, r.stderr)
        return r

    def result(self, *args):
        doc = json.loads(self.run(*args, "--format", "json").stdout)
        assert doc["ErrorCode"] == 0, doc
        return doc["Result"]

    def pds(self):
        return {p["PdId"]: p for p in self.result("list", "pd")}

    def call(self, method, request, reply_type):
        """One ZolvaAPI call; (status code, details, reply)."""
        return api_call(self.server.port, method, request, reply_type)

    def create(self, *devs, uuid=0):
        req = self.zvapi.PhysicalDriveCreateRequest(nvme_devs=list(devs),
                                                    pd_ids=[-1] * len(devs), uuid=uuid)
        code, details, reply = self.call("PhysicalDriveCreate", req,
                                         self.zvapi.PhysicalDriveCreateReply)
        assert code == grpc.StatusCode.OK, details
        return list(reply.pds)

    def scsi_drives(self):
        code, details, reply = self.call("SCSIDriveList", self.zvapi.SCSIDriveListRequest(),
                                         self.zvapi.SCSIDriveListReply)
        assert code == grpc.StatusCode.OK, details
        return list(reply.scsi_drives)

    def stored(self):
        config = self.zvapi.ZolvaConfig()
        config.ParseFromString((self.machine / CONF).read_bytes())
        return config

    def os_disk_path(self):
        for line in show(self.machine):
            words = line.split()
            if words[:1] == ["disk"] and words[2] == "os":
                return words[-1]
        raise AssertionError("no OS disk")


@pytest.fixture(scope="module")
def system(tmp_path_factory, zvapi):
    root = make_machine(tmp_path_factory.mktemp("checks") / "simhost", nvme=4,
                        nvme_size=256 * MIB, scsi=2, scsi_size=256 * MIB)
    host = json.loads((root / "host.json").read_text())
    host["nvme"][0].update(model=ODD_MODEL, firmware="1.0.0.0\u00e9")
    host["scsi"][0]["designators"] = [{"type": 1, "code_set": 2, "hex": ODD_T10.hex()}]
    (root / "host.json").write_text(json.dumps(host, ensure_ascii=False))
    sys_ = System(root, zvapi)
    yield sys_
    try:
        rc = sys_.server.stop()
    finally:
        if sys_.server.proc.poll() is None:
            sys_.server.proc.kill()
    assert rc == 0, sys_.server.output()


def nqn(system, name):
    for line in show(system.machine):
        words = line.split()
        if words[:2] == ["nvme", name]:
            return words[words.index("NQN") + 1]
    raise AssertionError(name)


def test_odd_identity_bytes_never_break_a_listing(system):
    scsi = {d.wwid: d for d in system.scsi_drives()}
    assert ODD_WWID in scsi, list(scsi)
    assert len(scsi) == 2 and not any(d.dev_path == system.os_disk_path() for d in scsi.values())
    drives = {d["NQN"]: d for d in system.result("list", "nvme_drive")}
    odd = drives[nqn(system, "nvme0")]
    assert odd["Model"] == "A" * 39 + REPLACEMENT


def nvme_listings(system):
    """NVMeDriveList and NVMeDriveListPath: (status code, details, NQNs or paths)."""
    pb = system.zvapi
    code, details, listed = system.call("NVMeDriveList", pb.NVMeDriveListRequest(),
                                        pb.NVMeDriveListReply)
    drives = (code, details, sorted(d.nqn for d in listed.nvme_drives) if listed else None)
    code, details, listed = system.call("NVMeDriveListPath", pb.NVMeDriveListPathRequest(),
                                        pb.NVMeDriveListPathReply)
    return drives, (code, details, sorted(listed.nvme_paths) if listed else None)


@pytest.mark.parametrize("point,disks", [("ioctl.0x2d1400", "one"), ("CreateFileW", "one"),
                                         ("ioctl.0x2d1400", "all")],
                         ids=["storage-query-of-one", "open-of-one", "storage-query-of-all"])
def test_nvme_listing_leaves_out_a_disk_that_cannot_be_queried(system, point, disks):
    """A disk whose queries fail is left out and named in the log; the others are listed."""
    pb = system.zvapi
    code, details, listed = system.call("NVMeDriveList", pb.NVMeDriveListRequest(),
                                        pb.NVMeDriveListReply)
    assert code == grpc.StatusCode.OK and len(listed.nvme_drives) == 4, (code, details)
    by_path = {d.dev_path: d.nqn for d in listed.nvme_drives}
    bad = sorted(by_path)[1:2] if disks == "one" else sorted(by_path)
    seen = len(system.server.output())
    simhost(system.machine, "fault", "add", point, "--error", "1117", "--count", "-1",
            *(["--match", bad[0]] if disks == "one" else []))
    try:
        drives, paths = nvme_listings(system)
    finally:
        simhost(system.machine, "fault", "clear")
    good = sorted(p for p in by_path if p not in bad)
    assert drives == (grpc.StatusCode.OK, "", sorted(by_path[p] for p in good)), drives
    assert paths == (grpc.StatusCode.OK, "", good), paths
    log = system.server.output()[seen:]
    for path in bad:
        assert f"ListNVMe: {path} left out: " in log, log[-4000:]


def copy_magic(system, name):
    """The first 16 bytes of the configuration copy of controller `name`'s drive (its image
    size rounded down to 4096, less 64 MiB)."""
    image = system.machine / "images" / f"{name}.img"
    with open(image, "rb") as f:
        f.seek(image.stat().st_size // 4096 * 4096 - 64 * MIB)
        return f.read(16)


@pytest.mark.parametrize("field", ["no_metadata", "replace"])
def test_create_takes_no_internal_flag_from_the_wire(system, field):
    """The internal fields of a create request are not honoured from the API: the drive is
    made as any other, flagged as usual and carrying its configuration copy."""
    guid = nqn(system, "nvme2")
    req = system.zvapi.PhysicalDriveCreateRequest(nvme_devs=[guid], pd_ids=[-1],
                                                  **{field: True})
    code, details, reply = system.call("PhysicalDriveCreate", req,
                                       system.zvapi.PhysicalDriveCreateReply)
    assert code == grpc.StatusCode.OK, details
    (made,) = reply.pds
    assert made.code == 0, made
    try:
        stored = system.stored().pd_map_v3[made.pd_id]
        assert stored.flags & system.zvapi.PDF_NO_METADATA == 0, stored
        assert copy_magic(system, "nvme2") == b"ZolvaTech Magic\0"
    finally:
        system.run("delete", "pd", str(made.pd_id))


def test_nvme_listing_says_when_the_disks_cannot_be_enumerated(system):
    """A listing that cannot enumerate the disks answers the failure, not an empty list."""
    pb = system.zvapi
    simhost(system.machine, "fault", "add", "SetupDiGetClassDevsW", "--error", "1117", "--count",
            "-1")
    try:
        drives, paths = nvme_listings(system)
    finally:
        simhost(system.machine, "fault", "clear")
    assert drives[0] == grpc.StatusCode.INTERNAL, drives
    assert drives[1].startswith("Failed to get system NVMe device: "), drives
    assert paths[0] == grpc.StatusCode.INTERNAL, paths
    listed = system.call("NVMeDriveList", pb.NVMeDriveListRequest(), pb.NVMeDriveListReply)
    assert listed[0] == grpc.StatusCode.OK and len(listed[2].nvme_drives) == 4, listed


def test_drives_of_odd_disks_are_stored_and_come_back(system):
    made = system.create(ODD_WWID, nqn(system, "nvme0"))
    assert [(r.code, r.error_message) for r in made] == [(0, "")] * 2
    assert {p["Guid"] for p in system.pds().values()} == {ODD_WWID, nqn(system, "nvme0")}
    assert {p.guid for p in system.stored().pd_map_v3.values()} == {ODD_WWID,
                                                                     nqn(system, "nvme0")}
    system.restart()
    pds = system.pds()
    assert {p["Guid"] for p in pds.values()} == {ODD_WWID, nqn(system, "nvme0")}
    assert all(p["State"] == "UNCONFIGURED_GOOD" for p in pds.values()), pds
    model = {p["Guid"]: p["Model"] for p in pds.values()}[nqn(system, "nvme0")]
    assert model.startswith("A" * 39 + REPLACEMENT), model
    system.run("delete", "pd", *[str(i) for i in pds])


def test_fake_drives_form_no_group(system):
    made = system.create("zolva.fake:a", "zolva.fake:b", "zolva.fake:c")
    assert [r.code for r in made] == [0, 0, 0]
    ids = [str(r.pd_id) for r in made]
    refused = system.run("create", "dg", "RAID5", *ids, "-q", rc=9)
    assert "Failed to clean PD GPT" in refused.stderr
    assert system.result("list", "dg") == []
    assert all(p["State"] == "UNCONFIGURED_GOOD" for p in system.pds().values())
    system.run("delete", "pd", *ids)


def test_hot_spare_values_that_name_no_group_are_refused(system):
    (made,) = system.create(nqn(system, "nvme1"))
    pd = made.pd_id
    hotspare = system.zvapi.PDF_HOTSPARE
    for value in ("Global", "x", "7", " , "):
        r = system.run("edit", "pd", str(pd), "hotspare", value, rc=3)
        assert "Invalid hotspare value: " + value in r.stdout + r.stderr, r.stderr
        assert system.pds()[pd]["State"] == "UNCONFIGURED_GOOD"
    # An accepted edit keeps the stored flags in step with the drive.
    system.run("edit", "pd", str(pd), "hotspare", "global")
    assert system.pds()[pd]["State"] == "HOTSPARE"
    assert system.stored().pd_map_v3[pd].flags & hotspare
    system.run("edit", "pd", str(pd), "hotspare", "none")
    assert system.pds()[pd]["State"] == "UNCONFIGURED_GOOD"
    assert not system.stored().pd_map_v3[pd].flags & hotspare
    system.run("delete", "pd", str(pd))


def test_client_uuids_must_be_free_and_of_a_drive(system):
    (first,) = system.create("zolva.fake:u1")
    assert first.code == 0 and first.pd_uuid % 64 == 0
    group_kind = (first.pd_uuid + (1 << 22)) | 1  # a drive-group identity
    free = first.pd_uuid + (2 << 22)
    cases = [
        ("zolva.fake:u2", first.pd_uuid, 6),
        ("zolva.fake:u3", group_kind, 3),
    ]
    for dev, uuid, code in cases:
        (r,) = system.create(dev, uuid=uuid)
        assert (r.code, r.pd_id) == (code, -1), (dev, r)
    # One uuid for two drives of one request: the second is refused.
    a, b = system.create("zolva.fake:u4", "zolva.fake:u5", uuid=free)
    assert (a.code, a.pd_uuid, b.code) == (0, free, 6), (a, b)
    uuids = [p.uuid for p in system.stored().pd_map_v3.values()]
    assert (uuids.count(first.pd_uuid), uuids.count(free), uuids.count(group_kind)) == (1, 1, 0)
    system.run("delete", "pd", str(first.pd_id), str(a.pd_id))


def test_system_disk_is_never_taken_by_any_path(system):
    path = system.os_disk_path()
    before = system.stored().SerializeToString()
    (by_path,) = system.create(path)
    assert (by_path.code, by_path.error_message) == (
        9, f"Device {by_path.guid} is used by rootfs."), by_path
    names = ["zolva.blk:" + path, "zolva.blk:\\\\.\\PhysicalDrive0",
             "zolva.blk:\\\\.\\PHYSICALDRIVE0\\"]
    for name, r in zip(names, system.create(*names)):
        assert (r.code, r.error_message) == (9, f"Device {name} is busy"), r
    assert system.pds() == {}
    assert system.stored().SerializeToString() == before

    # The system disk's identity cannot be read: still not offered, and its refusal names it.
    simhost(system.machine, "fault", "add", "ioctl.0x2d1400", "--error", "31", "--count", "-1",
            "--match", path)
    try:
        assert not any(d.dev_path == path for d in system.scsi_drives())
        (r,) = system.create(path)
        assert (r.code, r.error_message) == (9, f"Device {path} is busy"), r
    finally:
        simhost(system.machine, "fault", "clear")


def test_replace_that_cannot_create_the_new_drive_puts_the_old_one_back(system):
    old, keep, spare = nqn(system, "nvme2"), nqn(system, "nvme3"), nqn(system, "nvme1")
    made = system.create(keep, old)
    assert [r.code for r in made] == [0, 0]
    ids = {r.reqname: r.pd_id for r in made}
    system.run("create", "dg", "RAID1", str(ids[keep]), str(ids[old]), "-q")
    old_id = ids[old]
    system.run("edit", "pd", str(old_id), "marker", "offline")
    before = system.pds()[old_id]
    assert before["State"] == "OFFLINE"
    old_uuid = system.stored().pd_map_v3[old_id].uuid
    # The new drive cannot be bound to the storage driver.
    simhost(system.machine, "fault", "add", "DiInstallDevice", "--error", "5", "--count", "-1")
    try:
        r = system.run("replace", "pd", str(old_id), spare, rc=9)
    finally:
        simhost(system.machine, "fault", "clear")
    assert f'Failed to create PD with "{spare}"' in r.stderr, r.stderr
    pds = system.pds()
    assert pds[old_id]["Guid"] == old and pds[old_id]["DgId"] in (0, "0"), pds[old_id]
    assert spare not in {p["Guid"] for p in pds.values()}
    dg = system.result("describe", "dg", "0")
    assert dg["PdIds"] == [ids[keep], old_id], dg
    stored = system.stored()
    assert (stored.pd_map_v3[old_id].guid, stored.pd_map_v3[old_id].uuid,
            stored.pd_map_v3[old_id].dg_id) == (old, old_uuid, 0)
    assert dict(stored.dg_map[0].physical_drives_map) == {0: keep, 1: old}
