"""What the array keeps apart and what it says: every drive kind takes a kernel-driver instance
of its own, a consistency check keeps naming the group it checked, a start says when it waits
for a pulled block drive, and a save that cannot store its change backs off.

Each test makes its own small machine.
"""

import json
import subprocess

import grpc
import pytest

from e2e_common import (SIMHOST, make_machine, sealed_conf, simhost, stop_server,
                        wait_until)
from leak_check import leak_check_env
from test_array_faults import Machine, nqn

MIB = 1 << 20
NVME_SIZE = 256 * MIB
FAST = 1 << 20  # sectors per emulated GPU step: background work ends within a step
CONF = "fs/C/Program Files/Quorvantine/conf/zolva.conf"


def machine_with_block_disk(tmp_path, nvme):
    """A machine with `nvme` NVMe drives and one SCSI disk backed by a file of its own."""
    backing = tmp_path / "block.img"
    with open(backing, "wb") as f:
        f.truncate(NVME_SIZE)
    root = tmp_path / "simhost"
    subprocess.run([SIMHOST, "init", str(root), "--nvme", str(nvme), "--nvme-size",
                    str(NVME_SIZE), "--scsi-backing", str(backing)],
                   check=True, stdout=subprocess.DEVNULL, env=leak_check_env(SIMHOST, ["init"]))
    return root


def block_entry(m):
    """The create entry of the machine's SCSI disk as a block drive."""
    reply = m.ok("SCSIDriveList", m.pb.SCSIDriveListRequest(), m.pb.SCSIDriveListReply)
    (disk,) = reply.scsi_drives
    return "zolva.blk:" + disk.dev_path


def driver_instances(root):
    """The bound controllers' instances by name, and the driver's other object ids."""
    state = json.loads((root / "state.json").read_text())
    bound = {name: e["instance"] for name, e in state.get("nvme_bindings", {}).items()
             if "instance" in e}
    return bound, sorted(e["id"] for e in state.get("kdriver_ids", []))


def dg_states(m):
    reply = m.ok("DriveGroupList", m.pb.DriveGroupListRequest(all=True),
                 m.pb.DriveGroupListReply)
    return {g.dg_id: g for g in reply.drive_groups}


def cc_task(m):
    return m.ok("CCDescribe", m.pb.Void(), m.pb.CCDescribeReply).cur_task


def run_check(m, dg_id):
    """A manual consistency check of one group, waited for to its end: the task."""
    m.ok("CCStartManualTask", m.pb.CCStartManualTaskRequest(dg_ids=[dg_id]), m.pb.Void)
    return wait_until("the check's end", lambda: (t := cc_task(m)) and not t.running
                      and t.sub_tasks and t.sub_tasks[0].end_epoch and t, 60, m.server.output)


def make_raid1(m, pd_ids):
    reply = m.ok("DriveGroupCreate", m.pb.DriveGroupCreateRequest(mode=m.pb.DGM_RAID1,
                                                                  pd_ids=pd_ids),
                 m.pb.DriveGroupCreateReply)
    wait_until("the group optimal",
               lambda: dg_states(m)[reply.dg_id].state == m.pb.DGS_OPTIMAL, 60, m.server.output)
    return reply


# ---------------------------------------------------------------------------------------------
# Instances


@pytest.mark.parametrize("kind", ["block", "fake"])
def test_every_drive_kind_takes_an_instance_of_its_own(tmp_path, zvapi, kind):
    """A block or fake drive made before the NVMe drives holds a driver instance that no
    controller bound later takes; the removal of the block disk touches no NVMe group."""
    root = machine_with_block_disk(tmp_path, nvme=2)
    m = Machine(root, zvapi)
    try:
        pb = m.pb
        first = block_entry(m) if kind == "block" else "zolva.fake:first"
        assert [(r.code, r.pd_id) for r in m.create_pds(first)] == [(0, 0)]
        assert [(r.code, r.pd_id) for r in m.create_pds(nqn(0), nqn(1))] == [(0, 1), (0, 2)]
        bound, others = driver_instances(root)
        assert len(others) == 1 and len(set(bound.values())) == 2, (bound, others)
        assert not set(bound.values()) & set(others), (bound, others)
        if kind == "fake":
            return
        simhost(root, "gpu", "rate", str(FAST))
        make_raid1(m, [1, 2])
        simhost(root, "hotremove", "scsi:scsi0")
        wait_until("PD0 missing", lambda: m.pds()[0].state == pb.PDS_MISSING, 60,
                   m.server.output)
        # A check runs through worker passes that follow the removal: the NVMe group stays
        # whole all along.
        task = run_check(m, 0)
        assert [(s.dg_id, s.aborted) for s in task.sub_tasks] == [(0, False)], task
        assert dg_states(m)[0].state == pb.DGS_OPTIMAL
        assert {i: p.state for i, p in m.pds().items()} == {
            0: pb.PDS_MISSING, 1: pb.PDS_ONLINE, 2: pb.PDS_ONLINE}
        assert "missing reported by GPU" not in m.server.output()
    finally:
        m.stop()


# ---------------------------------------------------------------------------------------------
# Consistency checks


def test_a_check_keeps_naming_the_group_it_checked(tmp_path, zvapi):
    m = Machine(make_machine(tmp_path / "simhost", nvme=2, nvme_size=NVME_SIZE), zvapi)
    try:
        pb = m.pb
        assert [r.code for r in m.create_pds(nqn(0), nqn(1))] == [0, 0]
        simhost(m.root, "gpu", "rate", str(FAST))
        checked = make_raid1(m, [0, 1]).dg_uuid
        task = run_check(m, 0)
        assert [(s.dg_id, s.dg_uuid) for s in task.sub_tasks] == [(0, checked)], task
        # The group goes and another takes its id: the check still names the group it checked.
        reply = m.ok("DriveGroupDelete", pb.DriveGroupDeleteRequest(dg_ids=[0]),
                     pb.DriveGroupDeleteReply)
        assert list(reply.failed_dgs) == []
        now = make_raid1(m, [0, 1]).dg_uuid
        assert now != checked
        for start in ("running", "restarted"):
            if start == "restarted":
                m.restart()
            task = cc_task(m)
            assert [(s.dg_id, s.dg_uuid) for s in task.sub_tasks] == [(0, checked)], (start,
                                                                                       task)
    finally:
        m.stop()


# ---------------------------------------------------------------------------------------------
# Waits and repeats that say what they are about


def test_a_start_says_that_it_waits_for_a_pulled_block_drive(tmp_path, zvapi):
    root = machine_with_block_disk(tmp_path, nvme=1)
    m = Machine(root, zvapi)
    entry = block_entry(m)
    path = entry.removeprefix("zolva.blk:")
    assert [r.code for r in m.create_pds(entry)] == [0]
    assert stop_server(m.server) == 0
    m.server = None
    # The drive's time-out is made short: 3 attempts, two waits of a second.
    config = zvapi.ZolvaConfig()
    config.ParseFromString((root / CONF).read_bytes())
    config.pd_map_v3[0].timeout_ms = 3000
    (root / CONF).write_bytes(sealed_conf(config))
    simhost(root, "hotremove", "scsi:scsi0")
    m = Machine(root, zvapi)
    try:
        out = m.server.output()
        waits = out.find(f"PD0: {path} is not there; waiting up to 2 s for it")
        missing = out.find(f"PD0: {path} did not appear within 2 s; the drive is missing")
        listening = out.find("Server listening on")
        assert 0 <= waits < missing < listening, out[-6000:]
        assert m.pds()[0].state == m.pb.PDS_MISSING
    finally:
        m.stop()


def test_a_save_that_cannot_store_its_change_backs_off(tmp_path, zvapi):
    """While zolva.conf cannot be written, the worker tries the save again after pauses that
    double, and stores the change once the file takes writes again."""
    m = Machine(make_machine(tmp_path / "simhost", nvme=2, nvme_size=NVME_SIZE), zvapi)
    try:
        pb = m.pb
        assert [r.code for r in m.create_pds(nqn(0), nqn(1))] == [0, 0]
        stored = zvapi.ZolvaConfig()
        stored.ParseFromString((m.root / CONF).read_bytes())
        simhost(m.root, "fault", "add", "WriteFile", "--error", "112", "--count", "-1",
                "--match", "*zolva.conf*")
        seen = len(m.server.output())
        simhost(m.root, "hotremove", "nvme1")
        retry = "The configuration is still not saved; the worker tries again in "
        m.server.wait_for(retry + "4 passes")
        lines = [line for line in m.server.output()[seen:].splitlines() if retry in line]
        assert [line.split(retry)[1] for line in lines] == [
            "1 passes", "2 passes", "4 passes"], lines
        simhost(m.root, "fault", "clear")
        m.server.wait_for("The configuration is saved again")
        config = zvapi.ZolvaConfig()
        config.ParseFromString((m.root / CONF).read_bytes())
        assert m.pds()[1].state == pb.PDS_MISSING
        assert config.config_epoch > stored.config_epoch
    finally:
        m.stop()


def failed_opens(journal, since):
    """Paths of the CreateFileW calls that failed after journal line `since`, with counts."""
    counts = {}
    for line in journal.read_text().splitlines()[since:]:
        if '"CreateFileW"' not in line:
            continue
        entry = json.loads(line)
        if entry["result"].get("error"):
            path = entry["args"]["path"]
            counts[path] = counts.get(path, 0) + 1
    return counts


def test_a_pulled_drive_is_named_once_by_the_smart_poller(tmp_path, zvapi):
    """The SMART poller keeps reading a pulled member's log every 32 s; that it cannot is said
    once, with the drive's name, not at every read."""
    m = Machine(make_machine(tmp_path / "simhost", nvme=2, nvme_size=NVME_SIZE), zvapi)
    try:
        assert [r.code for r in m.create_pds(nqn(0), nqn(1))] == [0, 0]
        simhost(m.root, "gpu", "rate", str(FAST))
        make_raid1(m, [0, 1])
        journal = m.root / "journal.jsonl"
        since = len(journal.read_text().splitlines())
        simhost(m.root, "hotremove", "nvme1")
        # Two reads of the pulled controller's path have failed (32 s apart).
        polled = wait_until("two SMART reads of the pulled drive", lambda: [
            p for p, n in failed_opens(journal, since).items() if "pci#" in p and n >= 2],
            120, m.server.output)
        (path,) = polled
        out = m.server.output()
        named = f"PD1: SMART log cannot be read: Failed to CreateFile {path}: 2"
        assert out.count(named) == 1, out[-6000:]
        assert out.count(f"[error] Failed to CreateFile {path}: 2") == 0, out[-6000:]
    finally:
        m.stop()
