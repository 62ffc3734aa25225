"""A member that returns to a resynchronising group makes the resync start again at sector 0:
by hot plug (a present disk arriving again, as when it is pulled and put back faster than its
removal is seen) and by the marker "online" after "offline".

Each case has its own machine: three SCSI disks in a RAID1, resynchronising after a crash."""

import json
import re

import grpc
import pytest

from e2e_common import api_call, make_machine, simhost, start_server, stop_server, wait_until

MIB = 1 << 20
LOG = "fs/C/Program Files/Quorvantine/logs/zolva_server.log"
FAR = 120000  # sectors: several seconds at the slow rate below


class System:
    def __init__(self, root, pb):
        self.root = root
        self.pb = pb
        self.server = start_server(root)

    def ok(self, method, request, reply_type):
        code, details, reply = api_call(self.server.port, method, request, reply_type)
        assert code == grpc.StatusCode.OK, (method, code, details, self.server.output()[-4000:])
        return reply

    def log_size(self):
        return (self.root / LOG).stat().st_size

    def resync_progress(self, since):
        """(current, end) of every "DG0: resync CUR/END" line of the log after byte `since`."""
        text = (self.root / LOG).read_bytes()[since:].decode(errors="replace")
        return [(int(a), int(b)) for a, b in re.findall(r"DG0: resync (\d+)/(\d+)", text)]

    def dg_state(self):
        reply = self.ok("DriveGroupList", self.pb.DriveGroupListRequest(all=True),
                        self.pb.DriveGroupListReply)
        return {g.dg_id: g.state for g in reply.drive_groups}[0]


@pytest.fixture
def system(tmp_path, zvapi):
    root = make_machine(tmp_path / "simhost", nvme=0, scsi=3, scsi_size=256 * MIB)
    s = System(root, zvapi)
    pb = zvapi
    disks = s.ok("SCSIDriveList", pb.SCSIDriveListRequest(), pb.SCSIDriveListReply).scsi_drives
    paths = sorted(d.dev_path for d in disks if d.dev_path.lower().startswith("\\\\?\\scsi#"))
    assert len(paths) == 3, disks
    made = s.ok("PhysicalDriveCreate", pb.PhysicalDriveCreateRequest(nvme_devs=paths,
                                                                    pd_ids=[-1] * 3),
                pb.PhysicalDriveCreateReply)
    assert [r.code for r in made.pds] == [0, 0, 0], made
    s.paths = {r.pd_id: path for r, path in zip(made.pds, paths)}
    s.ok("DriveGroupCreate", pb.DriveGroupCreateRequest(mode=pb.DGM_RAID1, pd_ids=[0, 1, 2],
                                                       init_type=pb.DGIT_FORCE_CLEAN),
         pb.DriveGroupCreateReply)
    # A crash leaves the group dirty: the next start resynchronises it from sector 0, slowly.
    simhost(root, "gpu", "rate", "64")
    simhost(root, "set", "gpu.kernels.sectors_per_step=64")
    s.server.proc.kill()
    s.server.proc.wait(30)
    s.server = start_server(root)
    wait_until("resync under way", lambda: [c for c, e in s.resync_progress(0) if FAR < c < e],
               60, s.server.output)
    assert s.dg_state() == pb.DGS_RESYNC
    yield s
    simhost(root, "gpu", "rate", str(1 << 20))
    assert stop_server(s.server) == 0, s.server.output()[-4000:]


def assert_resync_starts_again(s, since):
    """Before `since` the resync was past FAR; a position below it after is a new start."""
    wait_until("resync from the start again",
               lambda: [c for c, e in s.resync_progress(since) if c < FAR], 60,
               lambda: s.server.output()[-4000:])
    assert s.dg_state() == s.pb.DGS_RESYNC


def test_a_member_plugged_again_restarts_the_resync(system):
    since = system.log_size()
    run = simhost(system.root, "reseat", system.paths[2])
    assert "arrived" in run.stdout
    system.server.wait_for("PD2 hot-removed")
    assert_resync_starts_again(system, since)


def test_a_member_marked_online_again_restarts_the_resync(system):
    pb = system.pb

    def marker(value):
        system.ok("PhysicalDriveEdit", pb.PhysicalDriveEditRequest(pd_id=2, attr="marker",
                                                                   val=value),
                  pb.PhysicalDriveEditReply)

    marker("offline")
    # Two members still serve the resync; it goes on from where it was.
    assert system.dg_state() == pb.DGS_RESYNC
    since = system.log_size()
    marker("online")
    assert_resync_starts_again(system, since)
