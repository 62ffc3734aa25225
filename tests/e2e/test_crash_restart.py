"""A service killed with SIGKILL and started again serves its virtual drives again, one
machine runs one service, and a stop whose console output goes nowhere is orderly.

Each test makes its own small machine.
"""

import json
import os
import re
import signal
import subprocess

import grpc
import pytest

from e2e_common import (SERVER, Server, api_call, free_port, make_machine, server_env, simhost,
                        start_server, stop_server, wait_until)

MIB = 1 << 20
NVME_SIZE = 256 * MIB


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


class Machine:
    """A machine, its service, and calls against it."""

    def __init__(self, root, pb):
        self.root = root
        self.pb = pb
        self.server = start_server(root)

    def ok(self, method, request, reply_type):
        code, details, reply = api_call(self.server.port, method, request, reply_type)
        assert code == grpc.StatusCode.OK, (method, code, details, self.server.output()[-4000:])
        return reply

    def vds(self):
        pb = self.pb
        reply = self.ok("VirtualDriveList", pb.VirtualDriveListRequest(all=True),
                        pb.VirtualDriveListReply)
        return {(v.dg_id, v.vd_id): v for v in reply.virtual_drives}

    def state(self):
        """The machine's state.json, as `zolva-simhost show --json` gives it (each update
        replaces the file whole, so a read sees one state), read without starting the tool:
        the waits poll it."""
        return json.loads((self.root / "state.json").read_text())

    def journal_lines(self):
        with open(self.root / "journal.jsonl") as f:
            return f.readlines()

    def driver_refusals(self, since):
        """The kernel driver's answers with an error after journal line `since`."""
        out = []
        for line in self.journal_lines()[since:]:
            entry = json.loads(line)
            if entry.get("call") == "kdriver.ioctl" and entry["result"].get("error"):
                out.append(entry)
        return out

    def kill_and_restart(self):
        """SIGKILL, then a new service; the journal position at the restart."""
        self.server.proc.kill()
        self.server.proc.wait(30)
        since = len(self.journal_lines())
        self.server = start_server(self.root)
        return since

    def served(self, keys):
        """True when every VD of keys is listed with a disk path and its disk exists once."""
        vds = self.vds()
        disks = self.state().get("virtual_disks", {})
        return all(k in vds and vds[k].dev_path.startswith("\\\\.\\PHYSICALDRIVE")
                   for k in keys) and sorted(disks) == sorted(f"dg{g}-vd{v}" for g, v in keys)


@pytest.fixture
def system(tmp_path, zvapi):
    m = Machine(make_machine(tmp_path / "simhost", nvme=2, nvme_size=NVME_SIZE), zvapi)
    yield m
    rc = stop_server(m.server)
    assert rc == 0, m.server.output()[-4000:]


def create_raid1(m, init_type=0):
    """PD0 and PD1 of the two drives, and DG0, a RAID1 of them."""
    pb = m.pb
    created = m.ok("PhysicalDriveCreate", pb.PhysicalDriveCreateRequest(nvme_devs=[nqn(0), nqn(1)]),
                   pb.PhysicalDriveCreateReply)
    assert [r.code for r in created.pds] == [0, 0], created
    m.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1],
                                                       init_type=init_type),
         pb.DriveGroupCreateReply)


def build_raid1_with_vd(m):
    pb = m.pb
    create_raid1(m)
    m.ok("VirtualDriveCreate", pb.VirtualDriveCreateRequest(dg_id=0, size=MIB),
         pb.VirtualDriveCreateReply)
    wait_until("VD0 served", lambda: m.served([(0, 0)]), 60, m.server.output)


def kdriver_ids(system):
    """The driver's ids of fake and block drives: (id, owner) pairs."""
    return sorted((e["id"], e["owner"]) for e in system.state().get("kdriver_ids", []))


def test_killed_service_serves_its_virtual_drive_again_after_each_restart(system):
    build_raid1_with_vd(system)
    # Two fake drives beside the array: the driver gives each an id for the service that has it.
    pb = system.pb
    fakes = system.ok("PhysicalDriveCreate",
                      pb.PhysicalDriveCreateRequest(nvme_devs=["zolva.fake:a", "zolva.fake:b"]),
                      pb.PhysicalDriveCreateReply)
    assert [r.code for r in fakes.pds] == [0, 0], fakes
    assert len(kdriver_ids(system)) == 2, system.state()
    # More kills than the driver has spare ids for a crashed service that keeps its ids.
    for _ in range(6):
        since = system.kill_and_restart()
        wait_until("VD0 served again", lambda: system.served([(0, 0)]), 60,
                   lambda: system.server.output()[-4000:])
        assert system.driver_refusals(since) == []
        # A crash leaves the group dirty: it may resync, but it serves.
        pb = system.pb
        assert system.vds()[(0, 0)].state in (pb.DGS_OPTIMAL, pb.DGS_INIT, pb.DGS_RESYNC)
    ids = kdriver_ids(system)
    # The living service's own, each once, and none of a killed one's.
    assert len(ids) == 2 and len({owner for _, owner in ids}) == 1, ids


def test_second_service_on_the_machine_refuses_to_start(system):
    first = system.server
    second = Server(system.root, free_port())
    rc = second.proc.wait(60)
    second.reader.join(5)
    assert rc != 0, second.output()
    assert "Another Zolva Server is already running on this machine" in second.output()
    assert "Server listening on" not in second.output()
    assert "Zolva Server starting" not in second.output()  # it touched nothing
    # The first one serves on.
    pb = system.pb
    system.ok("Ping", pb.PingRequest(), pb.PingReply)
    assert first.proc.poll() is None


def test_drive_refused_at_start_goes_back_to_the_inbox_driver(system):
    pb = system.pb
    created = system.ok("PhysicalDriveCreate", pb.PhysicalDriveCreateRequest(nvme_devs=[nqn(0)]),
                        pb.PhysicalDriveCreateReply)
    assert [r.code for r in created.pds] == [0], created
    assert system.state()["nvme_bindings"]["nvme0"]["binding"] == "product"
    assert stop_server(system.server) == 0, system.server.output()[-4000:]
    simhost(system.root, "set", "kdriver.mdts=16")  # too small a transfer: refused at set-up
    system.server = start_server(system.root)
    wait_until("nvme0 given back", lambda: system.state()["nvme_bindings"]["nvme0"]["binding"]
               == "inbox", 60, lambda: system.server.output()[-4000:])
    out = system.server.output()
    assert "has too small MDTS: 16 pages" in out
    assert f"unbind {nqn(0)} failed" not in out, out[-4000:]
    pds = system.ok("PhysicalDriveList", pb.PhysicalDriveListRequest(all=True),
                    pb.PhysicalDriveListReply)
    assert [p.state for p in pds.physical_drives] == [pb.PDS_MISSING]


CONF = "fs/C/Program Files/Quorvantine/conf/zolva.conf"
LOG = "fs/C/Program Files/Quorvantine/logs/zolva_server.log"
SYNC_DONE = (1 << 64) - 1


def stored_config(m):
    config = m.pb.ZolvaConfig()
    config.ParseFromString((m.root / CONF).read_bytes())
    return config


def progress_lines(m, what, since, who="DG0"):
    """(current, end) of every "<who>: <what> CUR/END" line of the log after byte `since`."""
    text = (m.root / LOG).read_bytes()[since:].decode(errors="replace")
    pattern = re.compile(rf"{who}: {what} (\d+)/(\d+)")
    return [(int(m.group(1)), int(m.group(2))) for m in pattern.finditer(text)]


@pytest.mark.parametrize("how", ["stop", "kill"])
def test_interrupted_initialisation_restarts_where_the_stored_state_says(system, how):
    """A clean stop stores the position and the next start resumes there; a crash leaves the
    group dirty, and a dirty group is initialised again from sector 0."""
    pb = system.pb
    # The initialisation outlasts a few seconds, in this run and the next ones.
    simhost(system.root, "gpu", "rate", "64")
    simhost(system.root, "set", "gpu.kernels.sectors_per_step=64")
    create_raid1(system, pb.DGIT_BACKGROUND)
    far = 120000  # sectors: several seconds at this rate
    wait_until("init under way", lambda: [c for c, e in progress_lines(system, "init", 0)
                                          if far < c < e], 60, system.server.output)
    if how == "kill":
        system.server.proc.kill()
        system.server.proc.wait(30)
    else:
        assert stop_server(system.server) == 0, system.server.output()[-4000:]
    stored = stored_config(system).dg_map[0]
    assert stored.sync_pos != SYNC_DONE and stored.flags & pb.DGF_INIT, stored
    since = (system.root / LOG).stat().st_size
    system.server = start_server(system.root)
    first = wait_until("init again", lambda: progress_lines(system, "init", since), 60,
                       system.server.output)[0]
    if how == "stop":
        assert stored.sync_pos > far and first[0] >= stored.sync_pos, (first, stored.sync_pos)
    else:
        assert stored.flags & pb.DGF_DIRTY, stored
        assert first[0] < far, first  # from the start again
    simhost(system.root, "gpu", "rate", str(1 << 20))
    wait_until("init done", lambda: stored_config(system).dg_map[0].sync_pos == SYNC_DONE, 60,
               system.server.output)


@pytest.mark.parametrize("how", ["stop", "kill"])
def test_interrupted_rebuild_restarts_where_the_stored_position_says(system, how):
    """A clean stop stores the rebuild position of the drive and the next start goes on from
    there; after a crash the dirty group's resync from sector 0 rebuilds the drive with it."""
    pb = system.pb
    create_raid1(system, pb.DGIT_FORCE_CLEAN)
    # The rebuild outlasts a few seconds, in this run and the next ones.
    simhost(system.root, "gpu", "rate", "64")
    simhost(system.root, "set", "gpu.kernels.sectors_per_step=64")

    def marker(value):
        system.ok("PhysicalDriveEdit", pb.PhysicalDriveEditRequest(pd_id=1, attr="marker",
                                                                   val=value),
                  pb.PhysicalDriveEditReply)

    marker("offline")
    marker("online")  # back in the group, PD1 is rebuilt from sector 0
    far = 120000  # sectors: several seconds at this rate
    wait_until("rebuild under way", lambda: [c for c, e in progress_lines(system, "rebuild", 0,
                                                                          "PD1") if far < c < e],
               60, system.server.output)
    if how == "kill":
        system.server.proc.kill()
        system.server.proc.wait(30)
    else:
        assert stop_server(system.server) == 0, system.server.output()[-4000:]
    stored = stored_config(system)
    pd1 = stored.pd_map_v3[1]
    assert pd1.flags & pb.PDF_DEGRADED and pd1.rebuild_pos != SYNC_DONE, pd1
    since = (system.root / LOG).stat().st_size
    system.server = start_server(system.root)
    if how == "stop":
        assert pd1.rebuild_pos > far, pd1
        first = wait_until("rebuild again", lambda: progress_lines(system, "rebuild", since, "PD1"),
                           60, system.server.output)[0]
        assert first[0] >= pd1.rebuild_pos, (first, pd1.rebuild_pos)
    else:
        # A crash leaves the group dirty: it is resynchronised from sector 0, and the resync
        # writes PD1 whole, which rebuilds it on the way.
        assert stored.dg_map[0].flags & pb.DGF_DIRTY, stored.dg_map[0]
        first = wait_until("resync", lambda: progress_lines(system, "resync", since), 60,
                           system.server.output)[0]
        assert first[0] < far, first
    simhost(system.root, "gpu", "rate", str(1 << 20))
    wait_until("rebuild done", lambda: stored_config(system).pd_map_v3[1].rebuild_pos
               == SYNC_DONE, 60, system.server.output)
    pds = system.ok("PhysicalDriveList", pb.PhysicalDriveListRequest(all=True),
                    pb.PhysicalDriveListReply)
    assert [p.state for p in pds.physical_drives] == [pb.PDS_ONLINE, pb.PDS_ONLINE]


def test_managed_controller_is_hot_removed_and_plugged_by_name(system):
    pb = system.pb
    build_raid1_with_vd(system)

    def pd_states():
        reply = system.ok("PhysicalDriveList", pb.PhysicalDriveListRequest(all=True),
                          pb.PhysicalDriveListReply)
        return {p.pd_id: p.state for p in reply.physical_drives}

    run = simhost(system.root, "hotremove", "nvme1")
    assert "removed nvme1" in run.stdout
    wait_until("PD1 missing", lambda: pd_states()[1] == pb.PDS_MISSING, 60,
               system.server.output)
    assert pd_states()[0] == pb.PDS_ONLINE
    # Gone from the driver while out: a second removal finds nothing to remove.
    assert simhost(system.root, "hotremove", "nvme1", check=False).returncode == 1
    run = simhost(system.root, "hotplug", "nvme1")
    assert "arrived nvme1" in run.stdout
    wait_until("PD1 back", lambda: pd_states()[1] not in (pb.PDS_MISSING,), 60,
               lambda: system.server.output()[-4000:])
    wait_until("VD0 served", lambda: system.served([(0, 0)]), 60, system.server.output)


def test_a_stop_through_a_closed_output_pipe_is_orderly(system):
    """The console's output read through a pipe (`make run 2>&1 | tee run.log`) whose reader
    ends at the same Ctrl-C: the lines of the stop go nowhere, and the stop is orderly all the
    same, so that the next start finds the group clean and resyncs nothing."""
    pb = system.pb
    create_raid1(system, pb.DGIT_FORCE_CLEAN)
    assert stop_server(system.server) == 0, system.server.output()[-4000:]
    port = free_port()
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([SERVER, "debug"], env=server_env(system.root, port),
                            stdout=write_end, stderr=subprocess.STDOUT)
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as reader:
            seen = b""
            while b"Server listening on" not in seen:
                chunk = reader.read1(65536)
                assert chunk, seen.decode(errors="replace")[-4000:]
                seen += chunk
        # The group runs, so it is marked dirty until an orderly stop clears the mark.
        assert stored_config(system).dg_map[0].flags & pb.DGF_DIRTY
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(30)
    log = (system.root / LOG).read_text(errors="replace")
    assert not stored_config(system).dg_map[0].flags & pb.DGF_DIRTY, log[-4000:]
    since = (system.root / LOG).stat().st_size
    system.server = start_server(system.root)
    groups = system.ok("DriveGroupList", pb.DriveGroupListRequest(all=True),
                       pb.DriveGroupListReply)
    assert [g.state for g in groups.drive_groups] == [pb.DGS_OPTIMAL], groups
    assert progress_lines(system, "resync", since) == []
