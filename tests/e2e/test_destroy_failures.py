"""End-to-end tests of the drive-group and virtual-drive calls when the kernel driver refuses a
step: destroys that fail, starts that fail, creations that are undone; and the virtual-drive
edit call (stripe cache) with its refusals.

One service on one machine serves the module; the tests run in file order and each leaves the
machine as the next one expects. The calls go straight to the API (the tool shows per-id
results only as counts), with messages compiled from the tree's schema.
"""

import json
import time
from pathlib import Path

import grpc
import pytest

from e2e_common import (compile_schema, make_machine, sealed_conf, simhost, start_server,
                        stop_server, wait_until)

NVME_COUNT = 6
NVME_SIZE = 1280 << 20
MIB = 1 << 20
CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")
NQN = "nqn.2024-01.org.simhost:nvme:SIMNVME{:06d}"

# Driver control codes (the fault points of the simulated kernel driver).
DG_CREATE, DG_DESTROY, VD_CREATE, VD_DESTROY = "0x42430", "0x42434", "0x42438", "0x4243C"
INTERNAL_IO = "0x4246C"
ERROR_GEN_FAILURE = "31"

# The device mapper, scripted: the cache of DG1/VD2 can be made and is half written back;
# the one of DG1/VD1 cannot be made; no target is open (so the service can stop).
DMSETUP = [
    {"match": "dmsetup create dg1vd2 --table *", "stdout": ""},
    {"match": "dmsetup create dg1vd1 --table *", "stdout": "device-mapper: reload ioctl failed\n",
     "exit_code": 1},
    {"match": "dmsetup message /dev/mapper/dg1vd* 0 cleaner", "stdout": ""},
    {"match": "dmsetup status /dev/mapper/dg1vd2", "stdout": "0 16384 stripecache 2 400 200\n"},
    {"match": "dmsetup info -c -o open --noheadings /dev/mapper/dg1vd*", "stdout": "0\n"},
]


@pytest.fixture(scope="module")
def pb():
    return compile_schema()


class Api:
    """Unary ZolvaAPI calls against the running service, and what the machine shows."""

    def __init__(self, pb, machine, server):
        self.pb = pb
        self.machine = machine
        self.server = server
        self.channel = grpc.insecure_channel(f"127.0.0.1:{server.port}",
                                             options=[("grpc.enable_http_proxy", 0)])

    def call(self, method, request, reply):
        rpc = self.channel.unary_unary("/zvapi.ZolvaAPI/" + method,
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)
        return rpc(request, timeout=120)

    def refusal(self, method, request, reply):
        """(status number, text) of a call that must fail."""
        with pytest.raises(grpc.RpcError) as e:
            self.call(method, request, reply)
        return e.value.code().value[0], e.value.details()

    def fault(self, code, count=1):
        simhost(self.machine, "fault", "add", "ioctl." + code, "--error", ERROR_GEN_FAILURE,
                "--count", str(count))

    def faults_left(self):
        return simhost(self.machine, "fault", "list").stdout.strip()

    # ---- the calls the tests use
    def create_dg(self, mode, *pd_ids):
        p = self.pb
        return self.call("DriveGroupCreate",
                         p.DriveGroupCreateRequest(mode=mode, pd_ids=list(pd_ids)),
                         p.DriveGroupCreateReply).dg_id

    def create_dg_refusal(self, mode, *pd_ids):
        p = self.pb
        return self.refusal("DriveGroupCreate",
                            p.DriveGroupCreateRequest(mode=mode, pd_ids=list(pd_ids)),
                            p.DriveGroupCreateReply)

    def delete_dgs(self, *ids):
        p = self.pb
        reply = self.call("DriveGroupDelete", p.DriveGroupDeleteRequest(dg_ids=list(ids)),
                          p.DriveGroupDeleteReply)
        return [(f.id, f.code, f.error_message) for f in reply.failed_dgs]

    def create_vd(self, dg_id, size=0, all_size=False):
        p = self.pb
        return self.call("VirtualDriveCreate",
                         p.VirtualDriveCreateRequest(dg_id=dg_id, size=size, all_size=all_size),
                         p.VirtualDriveCreateReply).vd_id

    def create_vd_refusal(self, dg_id, size):
        p = self.pb
        return self.refusal("VirtualDriveCreate",
                            p.VirtualDriveCreateRequest(dg_id=dg_id, size=size),
                            p.VirtualDriveCreateReply)

    def delete_vds(self, dg_id, *ids):
        p = self.pb
        reply = self.call("VirtualDriveDelete",
                          p.VirtualDriveDeleteRequest(dg_id=dg_id, vd_ids=list(ids)),
                          p.VirtualDriveDeleteReply)
        return [(f.id, f.code, f.error_message) for f in reply.failed_vds]

    def edit_vd(self, dg_id, vd_id, value, attr="stripecache", force=False):
        """None when the edit is made, else (status number, text)."""
        p = self.pb
        request = p.VirtualDriveEditRequest(dg_id=dg_id, vd_id=vd_id, attr=attr, value=value,
                                            force=force)
        try:
            self.call("VirtualDriveEdit", request, p.VirtualDriveEditReply)
            return None
        except grpc.RpcError as e:
            return e.code().value[0], e.details()

    def dgs(self):
        p = self.pb
        reply = self.call("DriveGroupList", p.DriveGroupListRequest(all=True),
                          p.DriveGroupListReply)
        return {g.dg_id: g for g in reply.drive_groups}

    def pds(self):
        p = self.pb
        reply = self.call("PhysicalDriveList", p.PhysicalDriveListRequest(all=True),
                          p.PhysicalDriveListReply)
        return {d.pd_id: d for d in reply.physical_drives}

    def vds(self):
        """(dg, vd) -> (state name, shown device path)."""
        p = self.pb
        reply = self.call("VirtualDriveList", p.VirtualDriveListRequest(all=True),
                          p.VirtualDriveListReply)
        return {(v.dg_id, v.vd_id): (p.DriveGroupState.Name(v.state), v.dev_path)
                for v in reply.virtual_drives}

    def events(self):
        """(type, values) of every recorded event, oldest first."""
        p = self.pb
        reply = self.call("EventList", p.EventListRequest(endtime=2**63), p.EventListReply)
        return [(e.event_type, dict(e.event_keys)) for e in sorted(reply.event_list,
                                                                    key=lambda e: e.id)]

    def disk(self, path):
        """The simulated machine's line about the disk at `path`, or None."""
        number = path.rsplit("PHYSICALDRIVE", 1)[-1]
        for line in simhost(self.machine, "show").stdout.splitlines():
            if f" PHYSICALDRIVE{number} " in line:
                return line
        return None

    def stored(self):
        """The configuration file as the service last saved it."""
        config = self.pb.ZolvaConfig()
        config.ParseFromString((self.machine / CONF).read_bytes())
        return config

    def wait_until(self, what, probe, timeout=60):
        return wait_until(what, probe, timeout)


@pytest.fixture(scope="module")
def api(tmp_path_factory, pb):
    root = make_machine(tmp_path_factory.mktemp("destroy") / "simhost", nvme=NVME_COUNT,
                        nvme_size=NVME_SIZE)
    host = json.loads((root / "host.json").read_text())
    host.setdefault("commands", []).extend(DMSETUP)
    (root / "host.json").write_text(json.dumps(host, indent=1))
    server = start_server(root)
    a = Api(pb, root, server)
    a.wait_until("service ready", lambda: _ready(a))
    reply = a.call("PhysicalDriveCreate",
                   pb.PhysicalDriveCreateRequest(nvme_devs=[NQN.format(i) for i in range(6)],
                                                 pd_ids=list(range(6))),
                   pb.PhysicalDriveCreateReply)
    assert sorted((r.pd_id, r.code) for r in reply.pds) == [(i, 0) for i in range(6)], reply
    assert a.create_dg(pb.DGM_RAID0, 0) == 0
    yield a
    a.channel.close()
    server = a.server  # a test may have restarted the service
    rc = stop_server(server)
    assert rc == 0, server.output()[-8000:]


def _ready(a):
    try:
        a.dgs()
        return True
    except grpc.RpcError:
        return False


def test_refused_vd_destroy_keeps_the_vd_served_and_its_id_taken(api):
    assert api.create_vd(0, 16 * MIB) == 0
    path = api.vds()[(0, 0)][1]
    assert path.startswith("\\\\.\\PHYSICALDRIVE"), path

    seen = len(api.events())
    api.fault(VD_DESTROY)
    assert api.delete_vds(0, 0) == [(0, 14, "Failed to destroy DG0/VD0 in kernel module")]
    assert api.faults_left() == "no faults"
    assert 30003 not in [code for code, _ in api.events()[seen:]]  # no "deleted" event
    api.server.wait_for("Can not stop VD0: -5")
    # Still listed, still served by its disk (online and writable again), still stored.
    assert api.vds() == {(0, 0): ("DGS_OPTIMAL", path)}
    disk = api.disk(path)
    assert disk and " offline" not in disk and " read-only" not in disk, disk
    assert list(api.stored().dg_map[0].virtual_drives_map) == [0]

    # The id stays taken: the next VD is VD1 on a disk of its own.
    assert api.create_vd(0, 16 * MIB) == 1
    vds = api.vds()
    assert vds[(0, 0)] == ("DGS_OPTIMAL", path)
    assert vds[(0, 1)][0] == "DGS_OPTIMAL" and vds[(0, 1)][1] not in (path, "N/A")

    # Once the driver lets go, the VD goes as usual; its id is handed out again.
    assert api.delete_vds(0, 1) == []
    assert list(api.vds()) == [(0, 0)]
    assert list(api.stored().dg_map[0].virtual_drives_map) == [0]
    assert api.create_vd(0, 16 * MIB) == 1


def test_vd_the_driver_refuses_to_present_is_not_created(api, pb):
    assert api.create_dg(pb.DGM_RAID0, 1) == 1
    epoch = api.stored().config_epoch
    seen = len(api.events())
    api.fault(VD_CREATE)
    assert api.create_vd_refusal(1, 16 * MIB) == (14, "Failed to create DG1/VD0 in kernel module")
    assert api.faults_left() == "no faults"
    # Taken back whole: not listed, not stored, no "created" event, its id and blocks free.
    assert (1, 0) not in api.vds()
    stored = api.stored()
    assert list(stored.dg_map[1].virtual_drives_map) == [] and stored.config_epoch == epoch
    assert 30002 not in [code for code, _ in api.events()[seen:]]
    assert api.dgs()[1].state == pb.DGS_OPTIMAL

    # The same request, with the driver willing, makes VD0 and the driver presents it.
    assert api.create_vd(1, 16 * MIB) == 0
    state, path = api.vds()[(1, 0)]
    assert state == "DGS_OPTIMAL" and path.startswith("\\\\.\\PHYSICALDRIVE"), (state, path)


def test_refused_dg_destroy_keeps_the_group_and_its_id_taken(api, pb):
    assert api.create_dg(pb.DGM_RAID0, 2) == 2
    before = api.dgs()[2]
    seen = len(api.events())
    api.fault(DG_DESTROY)
    assert api.delete_dgs(2, 9) == [(2, 14, "Failed to destroy DG2 in kernel module"),
                                    (9, 5, "DG9 not found")]
    assert api.faults_left() == "no faults"
    assert 20010 not in [code for code, _ in api.events()[seen:]]  # no "deleted" event
    dgs, pds, stored = api.dgs(), api.pds(), api.stored()
    assert sorted(dgs) == [0, 1, 2]
    assert (dgs[2].state, list(dgs[2].pd_ids), dgs[2].uuid) == \
        (pb.DGS_OPTIMAL, [2], before.uuid)
    assert (pds[2].dg_id, pds[2].state) == (2, pb.PDS_ONLINE)
    assert sorted(stored.dg_map) == [0, 1, 2] and stored.pd_map_v3[2].dg_id == 2

    # The group went back into the layout as it was: it serves a new VD.
    assert api.create_vd(2, 16 * MIB) == 0
    state, path = api.vds()[(2, 0)]
    assert state == "DGS_OPTIMAL" and path.startswith("\\\\.\\PHYSICALDRIVE"), (state, path)
    assert api.delete_vds(2, 0) == []

    # Its id is not handed out: the next group is DG3, and the driver takes it.
    assert api.create_dg(pb.DGM_RAID0, 3) == 3
    assert api.create_dg_refusal(pb.DGM_RAID0, 4) == (8, "Only support four DGs currently")
    # Once the driver lets go, both go; their drives are free again.
    assert api.delete_dgs(3, 2) == []
    pds, stored = api.pds(), api.stored()
    assert sorted(api.dgs()) == [0, 1] and sorted(stored.dg_map) == [0, 1]
    assert [(pds[i].dg_id, pds[i].state) for i in (2, 3)] == \
        [(-1, pb.PDS_UNCONFIGURED_GOOD)] * 2
    assert [stored.pd_map_v3[i].dg_id for i in (2, 3)] == [-1, -1]


@pytest.mark.parametrize("point, answer", [
    (DG_CREATE, (14, "Failed to create DG2 in kernel module")),
    (INTERNAL_IO, (9, "Failed to clean PD GPT")),  # the first write of the wipe
], ids=["driver-refuses-group", "wipe-fails"])
def test_refused_dg_create_leaves_nothing_behind(api, pb, point, answer):
    epoch = api.stored().config_epoch
    seen = len(api.events())
    api.fault(point)
    assert api.create_dg_refusal(pb.DGM_RAID1, 2, 3) == answer
    assert 20009 not in [code for code, _ in api.events()[seen:]]  # no "created" event
    assert api.faults_left() == "no faults"
    pds, stored = api.pds(), api.stored()
    assert sorted(api.dgs()) == [0, 1]
    assert sorted(stored.dg_map) == [0, 1] and stored.config_epoch == epoch
    assert [(pds[i].dg_id, pds[i].state) for i in (2, 3)] == \
        [(-1, pb.PDS_UNCONFIGURED_GOOD)] * 2
    # The drives are free and the driver holds no group 2: the same request now succeeds.
    assert api.create_dg(pb.DGM_RAID1, 2, 3) == 2
    assert api.dgs()[2].state == pb.DGS_OPTIMAL
    assert api.delete_dgs(2) == []
    assert sorted(api.dgs()) == [0, 1]


def test_vd_edit_refusals_change_nothing(api):
    # DG0: VD0, VD1 of 16 MiB. DG1: VD0 of 16 MiB, VD1 of 16 MiB, VD2 of 1 GiB.
    assert api.create_vd(1, 16 * MIB) == 1
    assert api.create_vd(1, 1 << 30) == 2
    before = api.vds()
    assert all(state == "DGS_OPTIMAL" for state, _ in before.values()), before
    path = {key: p for key, (_, p) in before.items()}
    cases = [
        ((3, 0, "none"), {}, (5, "DG3 not found")),
        ((1, 7, "none"), {}, (5, "DG1/VD7 not found")),
        ((1, 0, "none"), {"attr": "StripeCache"}, (3, "Unknown VD attribute StripeCache")),
        ((1, 0, "none"), {}, (5, "No stripe cache configured")),
        ((1, 0, "none"), {"force": True}, (5, "No stripe cache configured")),
        ((1, 0, path[(1, 0)]), {}, (9, "Cannot add self as the stripe cache")),
        ((1, 0, "\\\\.\\PHYSICALDRIVE99"), {},
         (9, "Failed to find the corresponding VD of \\\\.\\PHYSICALDRIVE99")),
        ((1, 0, path[(0, 1)]), {}, (9, "sripe cache cannot be smaller than 1 GiB")),
        # Every check passes, but a disk path here is no virtual-drive device.
        ((1, 0, path[(1, 2)]), {}, (9, path[(1, 2)] + " is not a ZOLVA virtual drive")),
    ]
    got = [api.edit_vd(*args, **kw) for args, kw, _ in cases]
    assert got == [want for _, _, want in cases]
    assert api.vds() == before
    assert all(v.cache_dg_vd_id == -1 for g in api.stored().dg_map.values()
               for v in g.virtual_drives_map.values())


def test_stripe_caches_linked_in_the_configuration(api, pb):
    # Link DG1/VD2 to the cache DG0/VD0 and DG1/VD1 to DG0/VD1, as a stored configuration.
    api.server.stop()
    config = api.stored()
    config.dg_map[1].virtual_drives_map[2].cache_dg_vd_id = 0 << 16 | 0
    config.dg_map[1].virtual_drives_map[1].cache_dg_vd_id = 0 << 16 | 1
    (api.machine / CONF).write_bytes(sealed_conf(config))
    api.server = start_server(api.machine)
    api.channel = grpc.insecure_channel(f"127.0.0.1:{api.server.port}",
                                        options=[("grpc.enable_http_proxy", 0)])
    api.wait_until("the cache of DG1/VD2 set up",
                   lambda: _ready(api) and api.vds()[(1, 2)][1] == "/dev/mapper/dg1vd2")
    vds = api.vds()
    assert [vds[k][1] for k in ((0, 0), (0, 1), (1, 1))] == ["= Stripe Cache =",
                                                             "= Stripe Cache =", ""]
    cache_path = created_cache_path(api.machine, "dg1vd2")

    # A cache cannot be deleted; a VD with a cache cannot take another; a cache serves one VD.
    assert api.delete_vds(0, 1) == [(1, 9, "DG0/VD1 is a cache VD for DG1/VD1")]
    assert api.edit_vd(1, 2, vds[(1, 0)][1]) == \
        (9, "DG1/VD2 has configured stripe-cache already")
    assert api.edit_vd(1, 0, cache_path) == \
        (9, cache_path + " has already been set as the strip-cache for DG1/VD2")

    # The active cache is half written back: a detach waits for it; a forced one cannot
    # remove the target here. Both keep the cache.
    assert api.edit_vd(1, 2, "none") == \
        (13, "Cached data have not been completely flushed: 50.000000%")
    assert api.edit_vd(1, 2, "none", force=True) == (13, "Failed to remove stripe cache")
    assert api.vds() == vds

    # A cached VD whose destroy the driver refuses keeps its cache, in memory and stored.
    api.fault(VD_DESTROY)
    assert api.delete_vds(1, 2) == [(2, 14, "Failed to destroy DG1/VD2 in kernel module")]
    assert api.faults_left() == "no faults"
    assert api.vds() == vds
    assert api.stored().dg_map[1].virtual_drives_map[2].cache_dg_vd_id == 0
    assert api.edit_vd(1, 0, cache_path) == \
        (9, cache_path + " has already been set as the strip-cache for DG1/VD2")

    # The cache of DG1/VD1 was never set up: it detaches, in memory and in the configuration.
    assert api.edit_vd(1, 1, "none") is None
    after, stored = api.vds(), api.stored()
    assert [after[k][1].startswith("\\\\.\\PHYSICALDRIVE") for k in ((0, 1), (1, 1))] == \
        [True, True], after
    assert {k: v for k, v in after.items() if k not in ((0, 1), (1, 1))} == \
        {k: v for k, v in vds.items() if k not in ((0, 1), (1, 1))}
    links = stored.dg_map[1].virtual_drives_map
    assert [links[vd].cache_dg_vd_id for vd in sorted(links)] == [-1, -1, 0]
    # The former cache is a VD like any other: as the last of its group it can be deleted.
    assert api.delete_vds(0, 1) == []


def created_cache_path(machine, target):
    """The cache disk named by the last device-mapper creation of `target` (from the journal)."""
    found = None
    for line in (machine / "journal.jsonl").read_text().splitlines():
        if f"dmsetup create {target} " not in line:
            continue
        command = json.loads(line)["args"]["command_line"]
        found = command.split('"')[1].split()[5]  # "0 N stripecache D VD CACHE 0"
    assert found, f"no creation of {target} in the journal"
    return found
