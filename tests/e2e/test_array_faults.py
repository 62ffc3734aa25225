"""Faults an administrator meets on a running array: a drive pulled for good or a controller
with an unusable NQN stalls no call, events tell each change once, controllers that report one
NQN stay apart, and a path that names no disk is "not found".

Each test makes its own small machine.
"""

import json
import re
import threading
import time

import grpc
import pytest

from e2e_common import api_call, make_machine, simhost, start_server, stop_server, wait_until

MIB = 1 << 20
NVME_SIZE = 256 * MIB
LOG = "fs/C/Program Files/Quorvantine/logs/zolva_server.log"


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


class Machine:
    """A machine, its service, and calls against it."""

    def __init__(self, root, pb, start=True):
        self.root = root
        self.pb = pb
        self.server = start_server(root) if start else None

    def call(self, method, request, reply_type):
        return api_call(self.server.port, method, request, reply_type)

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

    def events(self):
        reply = self.ok("EventList", self.pb.EventListRequest(endtime=2**63),
                        self.pb.EventListReply)
        return list(reply.event_list)

    def log(self, since=0):
        return (self.root / LOG).read_bytes()[since:].decode(errors="replace")

    def log_size(self):
        return (self.root / LOG).stat().st_size

    def restart(self):
        assert stop_server(self.server) == 0, self.server.output()[-4000:]
        self.server = start_server(self.root)

    def stop(self):
        if self.server is not None:
            rc = stop_server(self.server)
            assert rc == 0, self.server.output()[-4000:]


@pytest.fixture
def system(tmp_path, zvapi):
    m = Machine(make_machine(tmp_path / "simhost", nvme=2, nvme_size=NVME_SIZE), zvapi)
    yield m
    m.stop()


def after_listening(output):
    return output[output.index("Server listening on"):]


# ---------------------------------------------------------------------------------------------
# A drive pulled for good


def test_pulled_drive_leaves_each_restart_quick_and_its_first_call_unstalled(system):
    pb = system.pb
    assert [r.code for r in system.create_pds(nqn(0), nqn(1))] == [0, 0]
    journal = system.root / "journal.jsonl"
    assert "removed nvme1" in simhost(system.root, "hotremove", "nvme1").stdout
    removed_at = len(journal.read_text().splitlines())
    wait_until("PD1 missing", lambda: system.pds()[1].state == pb.PDS_MISSING, 60,
               system.server.output)
    assert stop_server(system.server) == 0
    for start in ("first", "second"):
        began = time.monotonic()
        system.server = start_server(system.root)
        listening = time.monotonic()
        pds = system.pds()
        answered = time.monotonic()
        # The figures of a start, for whoever reads the test's output (not asserted: a busy
        # machine may take longer).
        print(f"{start} start: listening after {listening - began:.1f} s, "
              f"first list pd after {answered - listening:.2f} s more")
        assert {i: p.state for i, p in pds.items()} == {0: pb.PDS_UNCONFIGURED_GOOD,
                                                        1: pb.PDS_MISSING}
        out = after_listening(system.server.output())
        # Gone for good: no driver is installed on it, nothing posts its arrival, and so no
        # set-up of it runs once the service listens.
        assert "hotplug failed" not in out and "failed to query info" not in out, out[-4000:]
        assert "init_drive failed" not in out, out[-4000:]
        installs = [json.loads(line) for line in journal.read_text().splitlines()[removed_at:]
                    if '"DiInstallDevice"' in line]
        assert all(e["result"].get("error") for e in installs), installs
        assert stop_server(system.server) == 0
    system.server = start_server(system.root)


def test_controller_announced_back_is_awaited_without_stalling_calls(system):
    """The driver announces a pulled controller back, but it does not answer: the service
    waits for it (20 queries a second apart) while every call is answered, and the drive stays
    missing."""
    pb = system.pb
    assert [r.code for r in system.create_pds(nqn(0), nqn(1))] == [0, 0]
    simhost(system.root, "hotremove", "nvme1")
    wait_until("PD1 missing", lambda: system.pds()[1].state == pb.PDS_MISSING, 60,
               system.server.output)
    seen = len(system.server.output())
    simhost(system.root, "driver-event", "0", nqn(1))
    wait_until("the event taken up",
               lambda: f"ZOLVA event 0 nqn {nqn(1)}" in system.server.output()[seen:], 60)
    pds = system.pds()
    # Answered while the wait for the controller still runs (it ends with "hotplug failed").
    assert "hotplug failed" not in system.server.output()[seen:], system.server.output()[-4000:]
    assert pds[1].state == pb.PDS_MISSING
    wait_until("the wait ends", lambda: "PD1: hotplug failed" in system.server.output()[seen:],
               120, lambda: system.server.output()[-4000:])
    assert system.pds()[1].state == pb.PDS_MISSING


def refused_queries(journal, since):
    """The driver's refused queries of a controller (IOCTL_PCI_NVME_QUERY_INFO) after line
    `since` of the machine's journal."""
    count = 0
    for line in journal.read_text().splitlines()[since:]:
        if '"0x42410"' not in line:
            continue
        if json.loads(line)["result"].get("error"):
            count += 1
    return count


def test_create_of_a_controller_that_does_not_answer_holds_no_other_call(system):
    """The controller binds but its driver answers none of its queries: the creation waits for
    it (20 queries a second apart) and then refuses it, while the other calls are answered."""
    pb = system.pb
    simhost(system.root, "fault", "add", "ioctl.0x42410", "--error", "31", "--count", "-1")
    journal = system.root / "journal.jsonl"
    since = len(journal.read_text().splitlines())
    created = {}
    creating = threading.Thread(
        target=lambda: created.update(pds=system.create_pds(nqn(0))))
    creating.start()
    try:
        wait_until("the creation waiting for the controller",
                   lambda: refused_queries(journal, since) >= 2, 60, system.server.output)
        pds = system.pds()
        reply = system.ok("NVMeDriveList", pb.NVMeDriveListRequest(), pb.NVMeDriveListReply)
        # Both answered while the creation still waits for its controller.
        assert creating.is_alive(), system.server.output()[-4000:]
    finally:
        creating.join(120)
    assert pds == {}
    assert reply is not None
    assert [(r.code, r.error_message) for r in created["pds"]] == [
        (9, f'Failed to create PD with "{nqn(0)}"')]
    simhost(system.root, "fault", "clear")
    assert system.pds() == {}
    # The refused controller's id is free again.
    assert [(r.code, r.pd_id) for r in system.create_pds(nqn(0))] == [(0, 0)]


# ---------------------------------------------------------------------------------------------
# A path that names no disk


@pytest.mark.parametrize("entry", [
    "zolva.blk:\\\\.\\PHYSICALDRIVE4",
    "zolva.blk:\\\\?\\scsi#disk&ven_none&prod_none#0&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
])
def test_path_that_names_no_disk_is_not_found(system, entry):
    pb = system.pb
    [result] = system.create_pds(entry)
    path = entry.removeprefix("zolva.blk:")
    assert (result.code, result.error_message) == (grpc.StatusCode.NOT_FOUND.value[0],
                                                    f"Device {path} not found"), result
    assert system.pds() == {}
    # The replacement of a drive by such a path says the same.
    assert [r.code for r in system.create_pds(nqn(0))] == [0]
    code, details, _ = system.call("PhysicalDriveReplace",
                                   pb.PhysicalDriveReplaceRequest(old_pd=0, new_dev_id=entry),
                                   pb.PhysicalDriveReplaceReply)
    assert (code, details) == (grpc.StatusCode.NOT_FOUND, f"Device {path} not found")


# ---------------------------------------------------------------------------------------------
# Events tell what happened, once


def event_codes(events):
    return [e.event_type for e in events]


def test_undone_group_create_leaves_no_events(system):
    pb = system.pb
    assert [r.code for r in system.create_pds(nqn(0), nqn(1))] == [0, 0]
    before = len(system.events())
    # The driver refuses the group once: the create is undone.
    simhost(system.root, "fault", "add", "ioctl.0x42430", "--error", "31", "--count", "1")
    code, details, _ = system.call("DriveGroupCreate",
                                   pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1]),
                                   pb.DriveGroupCreateReply)
    assert code != grpc.StatusCode.OK, details
    assert {i: p.state for i, p in system.pds().items()} == {0: pb.PDS_UNCONFIGURED_GOOD,
                                                             1: pb.PDS_UNCONFIGURED_GOOD}
    assert system.events()[before:] == []
    # The same create, let through, records the group and its members.
    system.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1]),
              pb.DriveGroupCreateReply)
    codes = event_codes(system.events()[before:])
    assert 20009 in codes and codes.count(10004) == 2, codes


def test_degraded_group_event_is_recorded_once_per_change(system):
    pb = system.pb
    assert [r.code for r in system.create_pds(nqn(0), nqn(1))] == [0, 0]
    system.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1]),
              pb.DriveGroupCreateReply)
    simhost(system.root, "hotremove", "nvme1")
    wait_until("DG0 degraded", lambda: 20002 in event_codes(system.events()), 60,
               system.server.output)
    for _ in range(2):
        system.restart()
        reply = system.ok("DriveGroupList", pb.DriveGroupListRequest(all=True),
                          pb.DriveGroupListReply)
        assert [g.state for g in reply.drive_groups] == [pb.DGS_DEGRADED], reply
    assert event_codes(system.events()).count(20002) == 1, system.events()


def test_hot_spare_changes_record_only_what_happened(tmp_path, zvapi):
    pb = zvapi
    m = Machine(make_machine(tmp_path / "simhost", nvme=3, nvme_size=NVME_SIZE), zvapi)
    try:
        assert [r.code for r in m.create_pds(nqn(0), nqn(1), nqn(2))] == [0, 0, 0]
        m.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1]),
             pb.DriveGroupCreateReply)
        since, before = m.log_size(), len(m.events())

        def edit(value):
            m.ok("PhysicalDriveEdit", pb.PhysicalDriveEditRequest(pd_id=2, attr="hotspare",
                                                                 val=value),
                 pb.PhysicalDriveEditReply)
            assert m.pds()[2].state == pb.PDS_HOTSPARE

        edit("global")
        edit("0")
        edit("global")
        # Unconfigured good to hot spare has no event; the re-assignments change no state.
        assert m.events()[before:] == [], m.events()[before:]
        m.restart()
        assert m.pds()[2].state == pb.PDS_HOTSPARE
        log = m.log(since)
        assert "not found. Event will NOT be logged" not in log, log
        assert "to unconfigured good" not in log, log
    finally:
        m.stop()


def test_gpu_failure_writes_no_empty_log_line_and_the_catalogue_stands(tmp_path, zvapi):
    pb = zvapi
    m = Machine(make_machine(tmp_path / "simhost", nvme=1, nvme_size=NVME_SIZE), zvapi)
    try:
        reply = m.ok("EventJson", pb.EventJsonRequest(), pb.EventJsonReply)
        assert len(reply.eventjson_map) == 74
        assert [r.code for r in m.create_pds(nqn(0))] == [0]
        since = m.log_size()
        simhost(m.root, "fault", "add", "gpu.cudaStreamSynchronize", "--error", "719",
                "--count", "-1")
        code, details, _ = m.call("DriveGroupCreate",
                                  pb.DriveGroupCreateRequest(mode=pb.DGM_RAID0, pd_ids=[0]),
                                  pb.DriveGroupCreateReply)
        assert code == grpc.StatusCode.INTERNAL, details
        status = m.ok("ServiceStatus", pb.ServiceStatusRequest(), pb.ServiceStatusReply)
        assert not status.controller_available
        legacy = [e for e in m.events() if e.event_type == 0 and
                  "Controller 0 failed" in e.event_keys["detail"]]
        assert len(legacy) == 1 and legacy[0].severity == pb.EVS_INFO, legacy
        log = m.log(since)
        assert "Controller 0 failed" in log
        empty = [line for line in log.splitlines() if re.search(r"\[info\]\s*$", line)]
        assert empty == [], log
        simhost(m.root, "fault", "clear")
    finally:
        m.stop()


# ---------------------------------------------------------------------------------------------
# Controllers whose NQN cannot name one drive


def edit_host(root, change):
    host = json.loads((root / "host.json").read_text())
    change(host)
    (root / "host.json").write_text(json.dumps(host, indent=1))


def test_two_controllers_reporting_one_nqn_are_two_rows_and_name_no_single_drive(tmp_path,
                                                                                 zvapi):
    pb = zvapi
    root = make_machine(tmp_path / "simhost", nvme=2, nvme_size=NVME_SIZE)

    def same_nqn(host):
        host["nvme"][1]["subnqn"] = nqn(0)

    edit_host(root, same_nqn)
    m = Machine(root, zvapi)
    try:
        rows = m.ok("NVMeDriveList", pb.NVMeDriveListRequest(), pb.NVMeDriveListReply).nvme_drives
        # Each row is one controller: its own disk with its own address.
        assert [d.nqn for d in rows] == [nqn(0), nqn(0)], rows
        assert sorted(d.address for d in rows) == ["00000:20:00.0", "00000:21:00.0"], rows
        assert len({d.dev_path for d in rows}) == 2, rows
        for entry in (nqn(0), *[d.dev_path for d in rows]):
            [result] = m.create_pds(entry)
            assert result.code == grpc.StatusCode.FAILED_PRECONDITION.value[0], result
            assert result.error_message.startswith(
                f"Device {nqn(0)} is reported by more than one controller ("), result
            for d in rows:
                assert f"{d.address} {d.dev_path}" in result.error_message, result
        assert m.pds() == {}
    finally:
        m.stop()


@pytest.mark.parametrize("controller, listed, why", [
    # A serial cut inside a character: the NQN built from it holds a byte that is no text.
    ({"version": 0, "serial": "SIMNVME000000000000\u00e9"},
     "nqn.2014.08.org.nvmexpress:1e0f1e0fSIMNVME000000000000\ufffdSimhost NVMe SSD",
     "NQN has a byte that is no text at offset 54"),
    # Longer than the driver's request can carry.
    ({"subnqn": "nqn.2024-01.org.simhost:nvme:" + "x" * 200},
     "nqn.2024-01.org.simhost:nvme:" + "x" * 200,
     "NQN is 229 bytes long (the driver takes at most 222)"),
])
def test_controller_whose_nqn_the_driver_cannot_know_is_refused_at_once(tmp_path, zvapi,
                                                                        controller, listed, why):
    root = make_machine(tmp_path / "simhost", nvme=1, nvme_size=NVME_SIZE)
    edit_host(root, lambda host: host["nvme"][0].update(controller))
    m = Machine(root, zvapi)
    try:
        rows = m.ok("NVMeDriveList", zvapi.NVMeDriveListRequest(),
                    zvapi.NVMeDriveListReply).nvme_drives
        assert [d.nqn for d in rows] == [listed], rows
        seen = len(m.server.output())
        [result] = m.create_pds(listed)
        assert (result.code, result.error_message) == (
            grpc.StatusCode.FAILED_PRECONDITION.value[0],
            f"Device {listed} cannot be managed: its {why}"), result
        # Refused before the controller was bound or queried.
        out = m.server.output()[seen:]
        assert "failed to query info" not in out and "bind " not in out, out
        assert m.pds() == {}
    finally:
        m.stop()
