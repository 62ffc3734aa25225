"""End-to-end tests of a drive-group creation whose members the GPU cannot be given: every
point where mapping a member's doorbells for the GPU can fail refuses the create, which is
undone (no group stored or listed, the drives free, no event of it, the spare untouched); the
same create then makes the group whole, and a restart finds every member current. One
creation stores the configuration once: one file write and one copy on each drive; so does the
removal of a member with the kick that follows it.

One service on one machine serves the module; the tests run in file order, each on drives of
its own.
"""

import json
import grpc
import pytest

from e2e_common import (compile_schema, ctl, make_machine, simhost, start_server, stop_server,
                        wait_until)

NVME_COUNT = 9
NVME_SIZE = 512 << 20
USABLE = NVME_SIZE - (64 << 20)  # where each drive's configuration copy begins
NQN = "nqn.2024-01.org.simhost:nvme:SIMNVME{:06d}"
CONF = "zolva.conf"
SPARE = 6
EVENT_DG_CREATED = 20009
EVENT_PD_REBUILD = 10005

# Where mapping a doorbell page for the GPU fails: the driver's host-memory map, the GPU's
# registration of the mapped page and its device address; each with the members it is met on.
MAP_FAULTS = [
    pytest.param("ioctl.0x42404", (0, 1), id="driver-host-memory-map"),
    pytest.param("gpu.cudaHostRegister", (2, 3), id="gpu-register"),
    pytest.param("gpu.cudaHostGetDevicePointer", (4, 5), id="gpu-device-pointer"),
]


@pytest.fixture(scope="module")
def pb():
    return compile_schema()


class Array:
    """The service of the module, its calls, and what the machine keeps."""

    def __init__(self, pb, machine):
        self.pb = pb
        self.machine = machine
        self.server = start_server(machine)

    def call(self, method, request, reply):
        with grpc.insecure_channel(f"127.0.0.1:{self.server.port}",
                                   options=[("grpc.enable_http_proxy", 0)]) as channel:
            rpc = channel.unary_unary("/zvapi.ZolvaAPI/" + method,
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=reply.FromString)
            return rpc(request, timeout=120)

    def ctl(self, *args):
        return ctl(self.server.port, self.machine, *args, timeout=300)

    def pds(self):
        p = self.pb
        reply = self.call("PhysicalDriveList", p.PhysicalDriveListRequest(all=True),
                          p.PhysicalDriveListReply)
        return {d.pd_id: p.PhysicalDriveState.Name(d.state) for d in reply.physical_drives}

    def dgs(self):
        p = self.pb
        reply = self.call("DriveGroupList", p.DriveGroupListRequest(all=True),
                          p.DriveGroupListReply)
        return {g.dg_id: (p.DriveGroupState.Name(g.state), list(g.pd_ids))
                for g in reply.drive_groups}

    def created_events(self):
        p = self.pb
        reply = self.call("EventList", p.EventListRequest(endtime=2**63), p.EventListReply)
        return sorted(e.event_keys["dg_id"] for e in reply.event_list
                      if e.event_type == EVENT_DG_CREATED)

    def stored(self):
        config = self.pb.ZolvaConfig()
        conf = self.machine / "fs/C/Program Files/Quorvantine/conf" / CONF
        config.ParseFromString(conf.read_bytes())
        return config

    def journal_size(self):
        return (self.machine / "journal.jsonl").stat().st_size

    def journal_since(self, offset):
        with open(self.machine / "journal.jsonl", "rb") as f:
            f.seek(offset)
            return [json.loads(line) for line in f if line.strip()]

    def restart(self):
        assert stop_server(self.server) == 0, self.server.output()[-8000:]
        self.server = start_server(self.machine)
        wait_until("service ready", self.ready)

    def ready(self):
        try:
            self.dgs()
            return True
        except grpc.RpcError:
            return False


@pytest.fixture(scope="module")
def array(tmp_path_factory, pb):
    root = make_machine(tmp_path_factory.mktemp("gpumaps") / "simhost", nvme=NVME_COUNT,
                        nvme_size=NVME_SIZE)
    a = Array(pb, root)
    wait_until("service ready", a.ready)
    for i in range(NVME_COUNT):
        run = a.ctl("create", "physical_drive", NQN.format(i))
        assert run.returncode == 0, run.stdout + run.stderr
    run = a.ctl("edit", "pd", str(SPARE), "hotspare", "global")
    assert run.returncode == 0, run.stdout + run.stderr
    yield a
    rc = stop_server(a.server)
    assert rc == 0, a.server.output()[-8000:]


@pytest.mark.parametrize("point,members", MAP_FAULTS)
def test_a_member_the_gpu_cannot_map_refuses_the_create_and_a_new_one_is_whole(
        array, point, members):
    groups_before = array.dgs()
    stored_before = array.stored()
    events_before = array.created_events()
    simhost(array.machine, "fault", "add", point, "--error", "2", "--count", "1")

    run = array.ctl("create", "drive_group", "RAID1", *map(str, members))
    assert run.returncode == 13, run.stdout + run.stderr
    assert f"Failed to map PD{members[0]} for the GPU (-12)" in run.stdout + run.stderr
    assert point not in simhost(array.machine, "fault", "list").stdout  # met once, spent

    # Nothing of the group stands: not listed, not stored, no event; the drives are free and
    # the spare waits as before.
    assert array.dgs() == groups_before
    states = array.pds()
    assert [states[m] for m in members] == ["PDS_UNCONFIGURED_GOOD"] * 2
    assert states[SPARE] == "PDS_HOTSPARE"
    stored = array.stored()
    assert dict(stored.dg_map) == dict(stored_before.dg_map)
    assert [stored.pd_map_v3[m].dg_id for m in members] == [-1, -1]
    assert array.created_events() == events_before

    # The same create, the fault spent: one whole group.
    run = array.ctl("create", "drive_group", "RAID1", *map(str, members))
    assert run.returncode == 0, run.stdout + run.stderr
    new = [g for g in array.dgs().items() if g[0] not in groups_before]
    assert len(new) == 1, array.dgs()
    dg_id, (state, pd_ids) = new[0]
    assert (state, pd_ids) == ("DGS_OPTIMAL", list(members))
    states = array.pds()
    assert [states[m] for m in members] == ["PDS_ONLINE"] * 2
    assert states[SPARE] == "PDS_HOTSPARE"


def test_after_a_restart_every_member_of_the_groups_is_current(array):
    groups = array.dgs()
    assert len(groups) == len(MAP_FAULTS)
    array.restart()
    assert array.dgs() == groups
    assert all(state == "DGS_OPTIMAL" for state, _ in groups.values()), groups
    states = array.pds()
    for _, pd_ids in groups.values():
        assert [states[m] for m in pd_ids] == ["PDS_ONLINE"] * 2, states
    assert states[SPARE] == "PDS_HOTSPARE"


def test_one_create_stores_the_configuration_once(array):
    since = array.journal_size()
    epoch = array.stored().config_epoch
    run = array.ctl("create", "drive_group", "RAID1", "7", "8")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = array.journal_since(since)
    # The file is written once (a temporary file put in its place) ...
    conf_writes = [line for line in lines if line.get("call") == "MoveFileExA"
                   and line["args"].get("to", "").endswith("\\" + CONF)]
    assert len(conf_writes) == 1, conf_writes
    assert array.stored().config_epoch == epoch + 1
    # ... and each drive's copy once: one write of its header region.
    assert copy_header_writes(lines) == {pd: 1 for pd in range(NVME_COUNT)}


def copy_header_writes(lines):
    """PD id -> the writes of its configuration copy's header region among journal `lines`."""
    counts = {}
    for line in lines:
        if "IOCTL_PCI_INTERNAL_IO" not in json.dumps(line):
            continue
        result = line.get("result", {})
        if result.get("type") == 1 and result.get("offset") == USABLE and \
                result.get("length") == 4096:
            counts[result["pd_id"]] = counts.get(result["pd_id"], 0) + 1
    return counts


def test_a_member_lost_at_the_gpu_set_up_is_stale_and_rebuilt_after_a_restart(array, pb):
    # Room for one more group, and no spare to take the lost member's place.
    run = array.ctl("delete", "drive_group", "3")
    assert run.returncode == 0, run.stdout + run.stderr
    run = array.ctl("edit", "pd", str(SPARE), "hotspare", "none")
    assert run.returncode == 0, run.stdout + run.stderr
    # The controller disable of the set-up before the launch fails for one member: the drive
    # counts as removed after the group was made.
    simhost(array.machine, "fault", "add", "ioctl.0x42480", "--error", "31", "--count", "1")
    run = array.ctl("create", "drive_group", "RAID1", "7", "8")
    assert run.returncode == 0, run.stdout + run.stderr
    groups = {i: g for i, g in array.dgs().items() if g[1] == [7, 8]}
    assert len(groups) == 1, array.dgs()
    dg_id, (state, _) = next(iter(groups.items()))
    states = array.pds()
    lost = [m for m in (7, 8) if states[m] == "PDS_MISSING"]
    assert len(lost) == 1, states
    assert state == "DGS_DEGRADED"
    # Stored as stale: it missed what the group wrote without it.
    stored = array.stored()
    assert stored.pd_map_v3[lost[0]].flags & pb.PDF_DEGRADED, stored.pd_map_v3[lost[0]]

    array.restart()
    # Back, it is rebuilt, never taken as current.
    wait_until("the lost member rebuilt", lambda: rebuild_events(array, lost[0]), timeout=120)
    assert array.pds()[lost[0]] in ("PDS_REBUILD", "PDS_ONLINE")


def rebuild_events(array, pd_id):
    p = array.pb
    reply = array.call("EventList", p.EventListRequest(endtime=2**63), p.EventListReply)
    return [e for e in reply.event_list
            if e.event_type == EVENT_PD_REBUILD and e.event_keys.get("pd_id") == str(pd_id)]


def test_a_member_removal_stores_the_configuration_once(array):
    # The rebuild of the test before ends with a save of its own: let it end first.
    wait_until("no member rebuilding",
               lambda: "PDS_REBUILD" not in array.pds().values(), timeout=300)
    dg_id, (_, members) = next((i, g) for i, g in sorted(array.dgs().items())
                               if g[0] == "DGS_OPTIMAL")
    gone = members[1]
    since = array.journal_size()
    epoch = array.stored().config_epoch
    assert f"removed nvme{gone}" in simhost(array.machine, "hotremove", f"nvme{gone}").stdout
    # The state is changed, saved and the kick made in one hold of the array's lock.
    wait_until("the member missing", lambda: array.pds()[gone] == "PDS_MISSING")
    assert array.dgs()[dg_id][0] == "DGS_DEGRADED"
    lines = array.journal_since(since)
    # The removal and the kick's evaluation of the groups are one change: one file write, one
    # copy on each drive still there.
    conf_writes = [line for line in lines if line.get("call") == "MoveFileExA"
                   and line["args"].get("to", "").endswith("\\" + CONF)]
    assert len(conf_writes) == 1, conf_writes
    assert array.stored().config_epoch == epoch + 1
    assert copy_header_writes(lines) == {pd: 1 for pd in range(NVME_COUNT) if pd != gone}
