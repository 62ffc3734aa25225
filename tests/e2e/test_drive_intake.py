"""Drives coming into the array: a replacement whose new controller does not answer holds no
other call up and keeps the old member as it was; a refused creation leaves no events of a drive
that never stood.

Each test makes its own small machine.
"""

import json
import threading

import grpc
import pytest

from e2e_common import api_call, make_machine, simhost, start_server, stop_server, wait_until

MIB = 1 << 20
NVME_SIZE = 256 * MIB
LOG = "fs/C/Program Files/Quorvantine/logs/zolva_server.log"
CONF = "fs/C/Program Files/Quorvantine/conf/zolva.conf"
KEY = "secret"
LOCKED_TEXT = "is locked: give its key with `zolvactl edit config sed` first"
PD_CREATED, PD_DELETED = 10007, 10008


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


class Machine:
    """A machine, its service, and calls against it."""

    def __init__(self, root, pb):
        self.root = root
        self.pb = pb
        self.server = None

    def start(self):
        self.server = start_server(self.root)

    def stop(self):
        if self.server is not None:
            server, self.server = self.server, None
            assert stop_server(server) == 0, server.output()[-4000:]

    def call(self, method, request, reply_type, timeout=60):
        return api_call(self.server.port, method, request, reply_type, timeout=timeout)

    def ok(self, method, request, reply_type):
        code, details, reply = self.call(method, request, reply_type)
        assert code == grpc.StatusCode.OK, (method, code, details, self.server.output()[-4000:])
        return reply

    def pds(self):
        reply = self.ok("PhysicalDriveList", self.pb.PhysicalDriveListRequest(all=True),
                        self.pb.PhysicalDriveListReply)
        return {p.pd_id: p for p in reply.physical_drives}

    def create_pds(self, *entries):
        reply = self.ok("PhysicalDriveCreate",
                        self.pb.PhysicalDriveCreateRequest(nvme_devs=list(entries)),
                        self.pb.PhysicalDriveCreateReply)
        return list(reply.pds)

    def replace(self, old_pd, new_dev, timeout=60):
        code, details, _ = self.call("PhysicalDriveReplace",
                                     self.pb.PhysicalDriveReplaceRequest(old_pd=old_pd,
                                                                         new_dev_id=new_dev),
                                     self.pb.PhysicalDriveReplaceReply, timeout=timeout)
        return code, details

    def edit_pd(self, pd_id, attr, val):
        code, details, _ = self.call("PhysicalDriveEdit",
                                     self.pb.PhysicalDriveEditRequest(pd_id=pd_id, attr=attr,
                                                                      val=val),
                                     self.pb.PhysicalDriveEditReply)
        return code, details

    def group_members(self, dg_id):
        reply = self.ok("DriveGroupDescribe", self.pb.DriveGroupDescribeRequest(dg_id=dg_id),
                        self.pb.DriveGroupDescribeReply)
        return list(reply.drive_group.pd_ids)

    def events(self):
        reply = self.ok("EventList", self.pb.EventListRequest(endtime=2**63),
                        self.pb.EventListReply)
        return list(reply.event_list)

    def stored(self):
        config = self.pb.ZolvaConfig()
        config.ParseFromString((self.root / CONF).read_bytes())
        return config

    def log(self):
        return (self.root / LOG).read_bytes().decode(errors="replace")


@pytest.fixture
def machine(tmp_path, zvapi):
    m = Machine(make_machine(tmp_path / "simhost", nvme=3, nvme_size=NVME_SIZE), zvapi)
    yield m
    m.stop()


def pd_events(events, pd_id):
    """The codes of the events of physical drive `pd_id`, in order."""
    return [e.event_type for e in events if e.event_keys.get("pd_id") == str(pd_id)]


def refused_queries(journal, since):
    """The driver's refused queries of a controller (IOCTL_PCI_NVME_QUERY_INFO) after line
    `since` of the machine's journal."""
    count = 0
    for line in journal.read_text().splitlines()[since:]:
        if '"0x42410"' in line and json.loads(line)["result"].get("error"):
            count += 1
    return count


# ---------------------------------------------------------------------------------------------
# A replacement whose new controller does not answer


def test_replace_waiting_for_its_new_controller_holds_no_call_and_keeps_the_old_member(machine):
    """The new drive's controller binds but answers none of its queries: the replacement waits
    for it (20 queries a second apart) without the service's lock, so the calls made meanwhile
    are answered first, those that would meet the replacement are refused, and the failed
    replacement leaves the old member as it was. Once the controller answers, it goes through."""
    pb = machine.pb
    machine.start()
    assert [r.code for r in machine.create_pds(nqn(0), nqn(1))] == [0, 0]
    machine.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1]),
               pb.DriveGroupCreateReply)
    assert machine.edit_pd(1, "marker", "offline") == (grpc.StatusCode.OK, "")
    before = machine.pds()[1]
    assert (before.guid, before.dg_id, before.state) == (nqn(1), 0, pb.PDS_OFFLINE)
    events_before = len(machine.events())
    stored_before = machine.stored()

    simhost(machine.root, "fault", "add", "ioctl.0x42410", "--error", "31", "--count", "-1")
    journal = machine.root / "journal.jsonl"
    since = len(journal.read_text().splitlines())
    answers = []  # the names of the calls, in the order they were answered
    order = threading.Lock()
    replaced = {}

    def answered(name, value):
        with order:
            answers.append(name)
        return value

    def replace():
        replaced["answer"] = answered("replace", machine.replace(1, nqn(2), timeout=180))

    replacing = threading.Thread(target=replace)
    replacing.start()
    try:
        wait_until("the replacement waiting for its new controller",
                   lambda: refused_queries(journal, since) >= 2, 60, machine.server.output)
        pds = answered("list pd", machine.pds())
        edited = answered("edit pd", machine.edit_pd(1, "marker", "online"))
        again = answered("replace again", machine.replace(1, nqn(2)))
        created = answered("create pd", machine.create_pds(nqn(2)))
    finally:
        replacing.join(180)
    assert not replacing.is_alive()
    # Every call started while the replacement waited was answered before it.
    assert answers == ["list pd", "edit pd", "replace again", "create pd", "replace"], answers
    assert pds[1].guid == nqn(1) and pds[1].state == pb.PDS_OFFLINE, pds
    assert edited == (grpc.StatusCode.FAILED_PRECONDITION, "PD1 is being replaced")
    assert again == (grpc.StatusCode.FAILED_PRECONDITION, "PD1 is being replaced")
    assert [(r.code, r.error_message) for r in created] == [
        (9, f"Device {nqn(2)} is being created (duplicated operation).")]
    assert replaced["answer"] == (grpc.StatusCode.FAILED_PRECONDITION,
                                  f'Failed to create PD with "{nqn(2)}"')

    # The old member as it was: same drive, same place, same state; nothing deleted or made.
    after = machine.pds()
    assert sorted(after) == [0, 1]
    assert (after[1].guid, after[1].uuid, after[1].dg_id, after[1].state) == (
        before.guid, before.uuid, 0, pb.PDS_OFFLINE)
    assert machine.group_members(0) == [0, 1]
    stored = machine.stored()
    assert stored.pd_map_v3 == stored_before.pd_map_v3
    assert stored.dg_map[0].physical_drives_map == stored_before.dg_map[0].physical_drives_map
    assert pd_events(machine.events()[events_before:], 1) == []
    log = machine.log()
    assert "PDReplace: Replace failed; PD1 is kept as it was" in log
    assert "trying to recover previous PD" not in log

    # The controller answers again: the same replacement goes through.
    simhost(machine.root, "fault", "clear")
    assert machine.replace(1, nqn(2)) == (grpc.StatusCode.OK, "")
    after = machine.pds()
    assert (after[1].guid, after[1].uuid, after[1].dg_id) == (nqn(2), before.uuid, 0)
    assert after[1].state in (pb.PDS_REBUILD, pb.PDS_ONLINE), after[1]
    assert machine.group_members(0) == [0, 1]
    codes = pd_events(machine.events()[events_before:], 1)
    assert codes.index(PD_DELETED) < codes.index(PD_CREATED), codes


# ---------------------------------------------------------------------------------------------
# A refused creation leaves no trace


def too_small_transfer(machine):
    """The driver reports a transfer too small for the GPU kernels: refused at set-up."""
    simhost(machine.root, "set", "kdriver.mdts=16")
    machine.start()
    return "missing", 'Failed to create PD with "{}"'


def transfer_mended(machine):
    machine.stop()
    simhost(machine.root, "set", "kdriver.mdts=64")
    machine.start()


def locked_without_key(machine):
    """A self-encrypting drive, locked, whose key the service does not know."""
    host = json.loads((machine.root / "host.json").read_text())
    host["nvme"][0]["opal"] = {"password": KEY, "locked": True}
    (machine.root / "host.json").write_text(json.dumps(host))
    machine.start()
    return "unconfigured good", "Device {} " + LOCKED_TEXT


def key_given(machine):
    req = machine.pb.ConfigEditRequest(type=machine.pb.CT_SED)
    req.sed_conf.key_map[nqn(0)].range_key[0] = KEY
    machine.ok("ConfigEdit", req, machine.pb.ConfigEditReply)


@pytest.mark.parametrize("refuse, mend", [(too_small_transfer, transfer_mended),
                                          (locked_without_key, key_given)],
                         ids=["too-small-transfer", "locked-without-key"])
def test_refused_create_leaves_no_events_of_the_drive(machine, refuse, mend):
    state, refusal = refuse(machine)
    change = f"Physical Drive 0 state has transitioned from unknown to {state}."
    for attempt in range(2):
        [result] = machine.create_pds(nqn(0))
        assert (result.code, result.error_message) == (9, refusal.format(nqn(0))), result
        assert machine.pds() == {}
        assert pd_events(machine.events(), 0) == [], attempt
        assert change not in machine.log(), attempt
    # Once the drive can stand, its creation records its change and then itself.
    mend(machine)
    [result] = machine.create_pds(nqn(0))
    assert (result.code, result.pd_id) == (0, 0), result
    assert pd_events(machine.events(), 0) == [10006, PD_CREATED]
    assert "Physical Drive 0 state has transitioned from unknown to unconfigured good." in \
        machine.log()
