"""A change whose save fails is refused and taken back: the call answers INTERNAL naming the
save, the listings, zolva.conf and the drives' copies keep what they held, and a service
killed and started again finds the same objects. A change that would make the stored
configuration larger than a drive's copy is refused, and a zolva.conf that exists but cannot be
read stops the start instead of being taken for a new installation.

One machine and one service serve the module (a test that restarts the service leaves a new
one in `system.server`): PD0-PD2 form DG0 (RAID5) with VD0; PD3-PD5 are free; the last NVMe
device is left raw.
"""

import signal
import time
from pathlib import Path

import grpc
import pytest

from e2e_common import (Server, api_call, free_port, make_machine, simhost, start_server,
                        stop_server)

NVME_COUNT = 7
MIB = 1 << 20
NVME_SIZE = 256 * MIB
USABLE = NVME_SIZE - 64 * MIB  # where each drive's configuration copy begins
COPY_LIMIT = 2097152
CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")
SED_GUID = "nqn.2024-01.org.zolva.fake:sed"  # a key for a drive the machine does not have


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


class System:
    def __init__(self, machine, server, pb):
        self.machine = machine
        self.server = server
        self.pb = pb

    def call(self, method, request, reply_type):
        """(status code, details, reply) of one ZolvaAPI call."""
        return api_call(self.server.port, method, request, reply_type)

    def ok(self, method, request, reply_type):
        code, details, reply = self.call(method, request, reply_type)
        assert code == grpc.StatusCode.OK, (method, code, details)
        return reply

    def stored(self):
        """The configuration in zolva.conf."""
        config = self.pb.ZolvaConfig()
        config.ParseFromString((self.machine / CONF).read_bytes())
        return config

    def copy(self, image):
        """The configuration in a drive's copy (header length, then region 1)."""
        with open(self.machine / "images" / image, "rb") as f:
            f.seek(USABLE)
            header = f.read(4096)
            length = int.from_bytes(header[56:60], "little")
            config = self.pb.ZolvaConfig()
            config.ParseFromString(f.read(length))
            return config

    def objects(self):
        """What the service shows: drives, groups, virtual drives, the check policy, keys."""
        pb = self.pb
        pds = self.ok("PhysicalDriveList", pb.PhysicalDriveListRequest(all=True),
                      pb.PhysicalDriveListReply)
        dgs = self.ok("DriveGroupList", pb.DriveGroupListRequest(all=True),
                      pb.DriveGroupListReply)
        vds = self.ok("VirtualDriveList", pb.VirtualDriveListRequest(all=True),
                      pb.VirtualDriveListReply)
        cc = self.ok("CCDescribe", pb.Void(), pb.CCDescribeReply)
        sed = self.ok("ConfigDescribe", pb.ConfigDescribeRequest(type=pb.CT_SED),
                      pb.ConfigDescribeReply)
        return {
            "pd": sorted((p.pd_id, p.guid, p.uuid, p.dg_id, p.state, p.is_locating)
                         for p in pds.physical_drives),
            "dg": sorted((g.dg_id, g.uuid, tuple(g.pd_ids), g.vd_num) for g in dgs.drive_groups),
            "vd": sorted((v.dg_id, v.vd_id, v.uuid, v.block_num) for v in vds.virtual_drives),
            "cc_policy": cc.cc_policy,
            "sed": list(sed.sed_reply.guids),
        }


def identities(config):
    """What a stored configuration holds, its save counter left out."""
    return {
        "pd": sorted((i, p.guid, p.uuid, p.dg_id, p.flags) for i, p in config.pd_map_v3.items()),
        "dg": sorted((i, g.uuid, sorted(g.physical_drives_map.items()),
                      sorted((j, v.uuid, v.block_offset, v.block_num)
                             for j, v in g.virtual_drives_map.items()))
                     for i, g in config.dg_map.items()),
        "hotspares": sorted((k, sorted(v.pd_guids)) for k, v in config.hotspares.items()),
        "cc_policy": config.cc_conf.policy,
        "sed": sorted(config.sed_conf.key_map.keys()),
    }


@pytest.fixture(scope="module")
def system(tmp_path_factory, zvapi):
    root = make_machine(tmp_path_factory.mktemp("saves") / "simhost", nvme=NVME_COUNT,
                        nvme_size=NVME_SIZE)
    server = start_server(root)
    sys_ = System(root, server, zvapi)
    pb = zvapi
    created = sys_.ok("PhysicalDriveCreate",
                      pb.PhysicalDriveCreateRequest(nvme_devs=[nqn(i) for i in range(6)]),
                      pb.PhysicalDriveCreateReply)
    assert [r.code for r in created.pds] == [0] * 6, created
    sys_.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID5, pd_ids=[0, 1, 2]),
            pb.DriveGroupCreateReply)
    sys_.ok("VirtualDriveCreate", pb.VirtualDriveCreateRequest(dg_id=0, size=16 * MIB),
            pb.VirtualDriveCreateReply)
    yield sys_
    server = sys_.server
    rc = stop_server(server)
    assert rc == 0, server.output()


def vd_create(pb):
    return ("VirtualDriveCreate", pb.VirtualDriveCreateRequest(dg_id=0, size=16 * MIB),
            pb.VirtualDriveCreateReply)


def dg_create(pb):
    return ("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[3, 4]),
            pb.DriveGroupCreateReply)


def cc_policy(pb):
    return ("CCSetPolicy", pb.CCSetPolicyRequest(policy=pb.CCP_AUTO_FIX), pb.Void)


def hotspare(pb):
    return ("PhysicalDriveEdit", pb.PhysicalDriveEditRequest(pd_id=5, attr="hotspare", val="0"),
            pb.PhysicalDriveEditReply)


def sed_key(pb):
    conf = pb.SedConfig()
    conf.key_map[SED_GUID].range_key[0] = "secret"
    return ("ConfigEdit", pb.ConfigEditRequest(type=pb.CT_SED, sed_conf=conf),
            pb.ConfigEditReply)


def locating(pb):
    return ("PhysicalDriveEdit", pb.PhysicalDriveEditRequest(pd_id=3, attr="locating",
                                                            val="start"),
            pb.PhysicalDriveEditReply)


CASES = [
    ("MoveFileExA", vd_create),
    ("CreateFileA", vd_create),
    ("WriteFile", vd_create),
    ("FlushFileBuffers", vd_create),
    ("MoveFileExA", dg_create),
    ("MoveFileExA", cc_policy),
    ("WriteFile", hotspare),
    ("MoveFileExA", sed_key),
    ("CreateFileA", locating),
]


@pytest.mark.parametrize("point,make", CASES, ids=[f"{p}-{m.__name__}" for p, m in CASES])
def test_a_failed_save_is_refused_and_undone(system, point, make):
    before = system.objects()
    stored = identities(system.stored())
    # Every save fails while the call runs: a background save (the worker, a device event) may
    # come first, and must not take the call's failure away.
    simhost(system.machine, "fault", "add", point, "--error", "5", "--count", "-1",
            "--match", "*zolva.conf*")
    code, details, _ = system.call(*make(system.pb))
    simhost(system.machine, "fault", "clear")
    assert code == grpc.StatusCode.INTERNAL, (code, details)
    assert "Failed to save the configuration to" in details and "zolva.conf" in details, details
    assert "undone" in details, details
    assert system.objects() == before
    assert identities(system.stored()) == stored
    assert identities(system.copy("nvme0.img")) == stored
    # The same call, with nothing in its way, is taken as usual.
    code, details, _ = system.call(*make(system.pb))
    assert code == grpc.StatusCode.OK, details
    after = system.objects()
    assert after != before
    # Taken back again for the next case.
    pb = system.pb
    method, request, _ = make(pb)
    if method == "VirtualDriveCreate":
        undo = ("VirtualDriveDelete", pb.VirtualDriveDeleteRequest(dg_id=0, vd_ids=[1], force=True),
                pb.VirtualDriveDeleteReply)
    elif method == "DriveGroupCreate":
        undo = ("DriveGroupDelete", pb.DriveGroupDeleteRequest(dg_ids=[1]),
                pb.DriveGroupDeleteReply)
    elif method == "CCSetPolicy":
        undo = ("CCSetPolicy", pb.CCSetPolicyRequest(policy=before["cc_policy"]), pb.Void)
    elif method == "PhysicalDriveEdit":
        undo = ("PhysicalDriveEdit",
                pb.PhysicalDriveEditRequest(pd_id=request.pd_id, attr=request.attr,
                                            val="none" if request.attr == "hotspare" else "stop"),
                pb.PhysicalDriveEditReply)
    else:
        undo = ("ConfigDelete",
                pb.ConfigDeleteRequest(type=pb.CT_SED,
                                       sed_req=pb.SedDeleteRequest(guid=SED_GUID)),
                pb.ConfigDeleteReply)
    system.ok(*undo)
    assert system.objects() == before


def test_a_failed_save_leaves_nothing_behind_after_a_kill(system):
    pb = system.pb
    before = system.objects()
    for point in ("MoveFileExA", "WriteFile"):
        simhost(system.machine, "fault", "add", point, "--error", "5", "--count", "-1",
                "--match", "*zolva.conf*")
        code, details, _ = system.call(*vd_create(pb))
        simhost(system.machine, "fault", "clear")
        assert code == grpc.StatusCode.INTERNAL, details
    system.server.proc.send_signal(signal.SIGKILL)
    system.server.proc.wait(timeout=30)
    simhost(system.machine, "reboot")
    system.server = start_server(system.machine)
    assert system.objects() == before
    # The next virtual drive lies behind VD0, not on blocks a lost VD1 was given.
    reply = system.ok(*vd_create(pb))
    assert reply.vd_id == 1
    stored = system.stored().dg_map[0].virtual_drives_map
    assert stored[1].block_offset == stored[0].block_offset + stored[0].block_num
    system.ok("VirtualDriveDelete", pb.VirtualDriveDeleteRequest(dg_id=0, vd_ids=[1], force=True),
              pb.VirtualDriveDeleteReply)


def test_a_change_that_cannot_be_undone_says_it_is_not_saved(system):
    pb = system.pb
    system.ok(*vd_create(pb))
    simhost(system.machine, "fault", "add", "MoveFileExA", "--error", "5", "--count", "-1",
            "--match", "*zolva.conf*")
    code, details, _ = system.call("VirtualDriveDelete",
                                   pb.VirtualDriveDeleteRequest(dg_id=0, vd_ids=[1], force=True),
                                   pb.VirtualDriveDeleteReply)
    simhost(system.machine, "fault", "clear")
    assert code == grpc.StatusCode.INTERNAL, details
    assert "DG0/VD1 is deleted, but the deletion is not saved" in details, details
    shown = system.objects()["vd"]
    assert [v[:2] for v in shown] == [(0, 0)], (shown, system.server.output()[-3000:])
    # The worker stores it once the file can be written again.
    deadline = time.time() + 30
    while list(system.stored().dg_map[0].virtual_drives_map) != [0]:
        assert time.time() < deadline, "the deletion was never saved"
        time.sleep(0.2)


@pytest.mark.parametrize("field,value,limit", [
    ("guid", "nqn.2024-01.org.zolva.fake:" + "g" * 600, "512"),
    ("key", "k" * 300, "256"),
])
def test_config_edit_caps_guid_and_key_lengths(system, field, value, limit):
    pb = system.pb
    conf = pb.SedConfig()
    guid = value if field == "guid" else "nqn.2024-01.org.zolva.fake:capped"
    conf.key_map[guid].range_key[0] = value if field == "key" else "secret"
    code, details, _ = system.call("ConfigEdit", pb.ConfigEditRequest(type=pb.CT_SED,
                                                                      sed_conf=conf),
                                   pb.ConfigEditReply)
    assert code == grpc.StatusCode.INVALID_ARGUMENT, details
    assert f"longer than {limit} bytes" in details, details
    assert guid not in system.objects()["sed"]


@pytest.mark.parametrize("point", ["CreateFileA", "ReadFile"])
def test_an_unreadable_configuration_stops_the_start(system, tmp_path, point):
    """A machine of its own, given the module's zolva.conf."""
    machine = make_machine(tmp_path / "simhost", nvme=1)
    conf = machine / CONF
    conf.parent.mkdir(parents=True, exist_ok=True)
    content = (system.machine / CONF).read_bytes()
    conf.write_bytes(content)
    simhost(machine, "fault", "add", point, "--error", "5", "--count", "1",
            "--match", "*zolva.conf")
    srv = Server(machine, free_port())
    rc = srv.proc.wait(timeout=120)
    srv.reader.join(5)
    assert rc != 0, srv.output()
    assert "Failed to open config file" in srv.output(), srv.output()
    assert conf.read_bytes() == content


def test_drive_keys_do_not_count_against_the_copy_limit(system):
    """Drive keys live in zolva.conf only (a drive's copy carries none): 9000 of them, more than
    the copy limit in all, are taken, and every drive's copy stays as it was. Last in the file:
    the keys stay in the module's machine."""
    pb = system.pb
    before = system.objects()
    stored = identities(system.stored())
    conf = pb.SedConfig()
    for i in range(9000):  # 9000 entries of about 250 bytes: more than 2 MiB in the file
        conf.key_map[f"nqn.2024-01.org.zolva.fake:{i:06d}" + "g" * 200].range_key[0] = "k" * 32
    code, details, _ = system.call("ConfigEdit", pb.ConfigEditRequest(type=pb.CT_SED,
                                                                      sed_conf=conf),
                                   pb.ConfigEditReply)
    assert code == grpc.StatusCode.OK, details
    assert str(COPY_LIMIT) not in details, details
    shown = system.objects()
    assert {k: v for k, v in shown.items() if k != "sed"} == \
        {k: v for k, v in before.items() if k != "sed"}
    after = identities(system.stored())
    assert after["sed"] == sorted(set(stored["sed"]) | set(conf.key_map.keys()))
    assert {k: v for k, v in after.items() if k != "sed"} == \
        {k: v for k, v in stored.items() if k != "sed"}
    copy = identities(system.copy("nvme0.img"))
    assert copy["sed"] == []
    assert {k: v for k, v in copy.items() if k != "sed"} == \
        {k: v for k, v in stored.items() if k != "sed"}
    assert "too large" not in system.server.output()
