"""What an administrator sees when the GPU reports trouble: drives it finds failed or missing,
a hot spare taking a failed member's place, a failed group brought back by rescue mode and a
forced return to service, consistency-check requests the GPU cannot take, and a GPU that has
asserted.

One machine serves the module; the tests run in file order and each leaves the state the next
expects: DG0 a RAID1 of PD0-PD1, DG1 a RAID1 of PD2-PD3 with PD4 its spare, DG2 a RAID5 of
PD5-PD7, PD8 free. The service is restarted where a test needs it (the fixture keeps the current one).
"""

import json
import time
from pathlib import Path

import grpc
import pytest

from e2e_common import (BIN, api_call, ctl, make_machine, simhost,
                        start_server, wait_until)

NVME_COUNT = 9  # the last one stays unconfigured
NVME_SIZE = 256 << 20
FAST = 1 << 20  # sectors per emulated GPU step: background work ends within a step
ASSERTED = "GPU Asserted: Force shutdown required."


class System:
    """The machine, its current service, and zolvactl and plain gRPC calls against it."""

    def __init__(self, machine, zvapi):
        self.machine = machine
        self.zvapi = zvapi
        self.server = start_server(machine)
        self.names = {}  # NQN -> simulated controller name

    def restart(self, kill=False):
        """A new service on the same machine; kill: the old one dies without its shutdown."""
        if kill:
            self.server.proc.kill()
            self.server.stop()
        else:
            assert self.server.stop() == 0, self.server.output()
        self.server = start_server(self.machine)

    def run(self, *args, rc=0):
        r = ctl(self.server.port, self.machine, *args, timeout=120)
        assert r.returncode == rc, (f"zolvactl {' '.join(args)}: exit {r.returncode}, want {rc}\n"
                                    f"{r.stdout}\n{r.stderr}\n{self.server.output()[-4000:]}")
        return r

    def result(self, *args):
        doc = json.loads(self.run(*args, "--format", "json").stdout)
        assert doc["ErrorCode"] == 0, doc
        return doc["Result"]

    def pds(self):
        return {p["PdId"]: p for p in self.result("list", "pd")}

    def dgs(self):
        return {g["DgId"]: g for g in self.result("list", "dg")}

    def call(self, method, request, reply_type):
        """One ZolvaAPI call: (status code, details, reply or None)."""
        return api_call(self.server.port, method, request, reply_type)

    def cc_describe(self):
        code, details, reply = self.call("CCDescribe", self.zvapi.Void(),
                                         self.zvapi.CCDescribeReply)
        assert code == grpc.StatusCode.OK, details
        return reply

    def instance(self, pd_id):
        """The kernel-driver instance of a managed NVMe drive (its slot in the GPU's page)."""
        name = self.names[self.pds()[pd_id]["Guid"]]
        state = json.loads((self.machine / "state.json").read_text())
        return state["nvme_bindings"][name]["instance"]

    def wait_until(self, what, probe, timeout=60):
        return wait_until(what, probe, timeout, lambda: self.server.output()[-4000:])


@pytest.fixture(scope="module")
def system(tmp_path_factory, zvapi):
    root = make_machine(tmp_path_factory.mktemp("gpu") / "simhost", nvme=NVME_COUNT,
                        nvme_size=NVME_SIZE)
    # The localisation file the build makes from the service's built-in catalogue (the tool
    # renders event messages with it).
    l10n = root / "fs/C/Program Files/Quorvantine/l10n"
    l10n.mkdir(parents=True, exist_ok=True)
    (l10n / "en-us.json").write_text((Path(BIN).parent / "share/l10n/en-us.json").read_text())
    sys_ = System(root, zvapi)
    yield sys_
    # The last test leaves a GPU that asserted: such a service refuses a normal stop.
    if sys_.server.proc.poll() is None:
        sys_.server.proc.kill()
    sys_.server.stop()


# Work the GPU does in the background (a resync, an initialisation, a rebuild) and that a test
# leaves behind for the next.
BUSY_GROUP = {"RESYNC", "INIT", "RECOVERY"}


@pytest.fixture(autouse=True)
def settled(request):
    """Every test after the array is built starts with the GPU's background work done: the
    state the module's tests hand on. A loaded machine may still be resyncing a group that the
    test before left dirty (a resync of a group aborts a check of it, and changes the states a
    test compares), so the wait is at the emulated GPU's fast rate."""
    if request.node.name != "test_array_is_built":
        system = request.getfixturevalue("system")
        if system.server.proc.poll() is None:
            simhost(system.machine, "gpu", "rate", str(FAST))
            system.wait_until("the GPU's background work done", lambda: not (
                {g["State"] for g in system.dgs().values()} & BUSY_GROUP
                or "REBUILD" in {p["State"] for p in system.pds().values()}))
    yield


def test_array_is_built(system):
    # NQN -> simulated controller name, matched by PCI address while no drive is managed.
    host = json.loads(simhost(system.machine, "show", "--json").stdout)["host"]
    by_addr = {c["address"].split(":", 1)[1]: c["name"] for c in host["nvme"]}
    drives = system.result("list", "nd")
    system.names = {d["NQN"]: by_addr[d["Address"].split(":", 1)[1]] for d in drives}
    nqns = sorted(system.names)
    assert len(nqns) == NVME_COUNT
    system.run("create", "pd", "-q", *nqns)
    system.run("create", "dg", "-q", "-f", "RAID1", "0", "1")
    system.run("create", "dg", "-q", "-f", "RAID1", "2", "3")
    system.run("create", "dg", "-q", "-f", "RAID5", "5-7")
    system.run("edit", "pd", "4", "hotspare", "1")
    simhost(system.machine, "gpu", "rate", str(FAST))
    assert [g["State"] for g in system.dgs().values()] == ["OPTIMAL"] * 3
    assert system.pds()[4]["State"] == "HOTSPARE"


@pytest.mark.parametrize("policy", [3, 7, 255])
def test_manual_check_refuses_a_policy_outside_the_list(system, zvapi, policy):
    request = zvapi.CCStartManualTaskRequest(dg_ids=[0], policy=policy)
    code, details, _ = system.call("CCStartManualTask", request, zvapi.Void)
    assert (code, details) == (grpc.StatusCode.INVALID_ARGUMENT, f"Invalid policy: {policy}")
    task = system.cc_describe().cur_task
    assert not task.running and task.policy != policy


def test_manual_check_finding_no_group_leaves_no_sub_task(system, zvapi):
    system.run("start", "cc", "manual_task", "0")
    done = system.wait_until("check end", lambda: (t := system.cc_describe().cur_task)
                             and not t.running and t.sub_tasks and t)
    assert [s.dg_id for s in done.sub_tasks] == [0]
    request = zvapi.CCStartManualTaskRequest(dg_ids=[3])
    code, details, _ = system.call("CCStartManualTask", request, zvapi.Void)
    assert (code, details) == (grpc.StatusCode.NOT_FOUND,
                               "Failed to start manual CC: No suitable DGs for CC.")
    task = system.cc_describe().cur_task
    assert list(task.sub_tasks) == [] and not task.running
    assert task.started_epoch == done.started_epoch and task.end_epoch == done.end_epoch


def test_hot_spare_takes_the_place_of_a_failed_member(system):
    simhost(system.machine, "gpu", "fail-drive", str(system.instance(2)))
    system.wait_until("DG1 rebuilt", lambda: (d := system.result("describe", "dg", "1"))
                      ["State"] == "OPTIMAL" and d["PdIds"] == [4, 3])
    pds = system.pds()
    assert (pds[4]["State"], pds[4]["DgId"]) == ("ONLINE", "1")
    assert (pds[2]["State"], pds[2]["DgId"]) == ("UNCONFIGURED_BAD", "N/A")
    messages = [e["Message"] for e in system.result("list", "event")]
    for want in ("Physical Drive 2 state has transitioned from online to failed.",
                 "Physical Drive 4 state has transitioned from hotspare to rebuild.",
                 "Physical Drive 4 state has transitioned from rebuild to online."):
        assert any(m.endswith(want) for m in messages), (want, messages)
    assert "DG1: replace failed PD2 with PD4" in system.server.output()


def test_member_the_gpu_finds_missing_is_taken_out(system):
    instance = system.instance(1)
    simhost(system.machine, "gpu", "missing-drive", str(instance))
    system.wait_until("PD1 missing", lambda: system.pds()[1]["State"] == "MISSING")
    system.wait_until("DG0 degraded", lambda: system.dgs()[0]["State"] == "DEGRADED")
    out = system.server.output()
    assert f"DG0/PD1(Inst:{instance}) missing reported by GPU" in out
    assert f"PD1(Inst:{instance}): hot-removed" in out
    # The group keeps serving from its other member.
    assert system.result("describe", "dg", "0")["PdIds"] == [0, 1]
    assert system.pds()[0]["State"] == "ONLINE"


def test_failed_group_enters_rescue_mode_and_is_forced_online(system):
    # A RAID5 group that loses a member and then the service without a clean stop comes back
    # failed: its stale member cannot take part in the resynchronisation.
    simhost(system.machine, "gpu", "fail-drive", str(system.instance(7)))
    system.wait_until("DG2 degraded", lambda: system.dgs()[2]["State"] == "DEGRADED")
    system.restart(kill=True)
    assert system.dgs()[2]["State"] == "FAILED"

    system.run("edit", "dg", "2", "rescue_mode", "on")
    system.wait_until("DG2 in rescue", lambda: system.dgs()[2]["State"] == "RESCUE")
    again = system.run("edit", "dg", "2", "rescue_mode", "on", rc=9)
    assert "DG2 is already in rescue mode" in again.stderr

    system.run("edit", "dg", "2", "marker", "forced_online")
    again = system.run("edit", "dg", "2", "marker", "forced_online", rc=9)
    assert "DG2 is not in failed state" in again.stderr
    # The rescue flag stays as it was: the group is still served in rescue mode.
    assert system.dgs()[2]["State"] == "RESCUE"
    codes = [e["EventType"] for e in system.result("list", "event")]
    assert 20000 in codes and 20003 in codes  # failed, then rescue


def test_sticky_gpu_error_is_reported_and_the_next_change_resets_the_gpu(system, zvapi):
    before = system.dgs()
    free = [i for i, p in system.pds().items() if p["State"] == "UNCONFIGURED_GOOD"]
    assert free == [8], system.pds()
    status = lambda: system.call("ServiceStatus", zvapi.ServiceStatusRequest(),  # noqa: E731
                                 zvapi.ServiceStatusReply)[2]
    edit = zvapi.DriveGroupEditRequest(dg_id=1, attr="rebuild_speed", val="low")

    def edit_dg1():
        return system.call("DriveGroupEdit", edit, zvapi.DriveGroupEditReply)[:2]

    def controller_events():
        return [e["Message"] for e in system.result("list", "event")
                if e["EventType"] == 0 and "Controller 0" in e["Message"]]

    simhost(system.machine, "fault", "add", "gpu.cudaStreamSynchronize", "--error", "719",
            "--count", "-1")
    request = zvapi.DriveGroupCreateRequest(mode=zvapi.DGM_RAID0, pd_ids=free[:1])
    code, details, _ = system.call("DriveGroupCreate", request, zvapi.DriveGroupCreateReply)
    assert (code, details) == (grpc.StatusCode.INTERNAL,
                               "DG3 created, but the GPU kernels are not running: "
                               "unspecified launch failure"), (code, details)
    reply = status()
    # The service itself resets the GPU: no reboot is asked for.
    assert reply.service_ready and not reply.controller_available and not reply.need_reboot
    failed = controller_events()
    assert len(failed) == 1 and failed[0].endswith(
        "Controller 0 failed: unspecified launch failure (CUDA error 719). The GPU kernels are "
        "stopped until the next change resets the GPU."), failed

    # While the fault lasts, each change resets the GPU, its relaunch fails again, and the change
    # is refused; a reset the device refuses is answered the same way. The drives keep their
    # state throughout.
    assert edit_dg1() == (grpc.StatusCode.UNAVAILABLE, "GPU failed: Please restart the service.")
    simhost(system.machine, "fault", "clear")
    simhost(system.machine, "fault", "add", "gpu.cudaDeviceReset", "--error", "999",
            "--count", "1")
    assert edit_dg1() == (grpc.StatusCode.UNAVAILABLE, "GPU failed: Please restart the service.")
    assert "Failed to reset the GPU: unknown error" in system.server.output()
    assert not status().controller_available
    dgs, pds = system.dgs(), system.pds()
    assert {i: g["State"] for i, g in dgs.items() if i in before} == \
        {i: g["State"] for i, g in before.items()}
    assert pds[8]["State"] == "ONLINE" and "MISSING" not in \
        {p["State"] for i, p in pds.items() if i != 1}  # PD1: the GPU found it missing
    assert system.result("describe", "dg", "1")["Attrs"]["rebuild_speed"] != "low"

    # With the device healthy, the next change resets it and relaunches every group's kernels:
    # no restart of the service.
    pid, seen = system.server.proc.pid, len(system.server.output())
    assert edit_dg1() == (grpc.StatusCode.OK, "")
    reply = status()
    assert reply.controller_available and not reply.need_reboot
    dgs, pds = system.dgs(), system.pds()
    assert (dgs[3]["State"], pds[8]["State"]) == ("OPTIMAL", "ONLINE"), (dgs[3], pds[8])
    assert {i: g["State"] for i, g in dgs.items() if i in before} == \
        {i: g["State"] for i, g in before.items()}
    events = controller_events()
    assert len(events) == 2 and events[1].endswith(
        "Controller 0 has been reset after a failure; the GPU kernels run again."), events
    assert system.result("describe", "dg", "1")["Attrs"]["rebuild_speed"] == "low"
    # The relaunched kernels serve: a consistency check of DG1 runs to its end on them.
    system.run("start", "cc", "manual_task", "1")
    done = system.wait_until("check end", lambda: (t := system.cc_describe().cur_task)
                             and not t.running and t.sub_tasks and t)
    assert [s.dg_id for s in done.sub_tasks] == [1]
    system.run("delete", "dg", "3")
    assert system.server.proc.pid == pid and system.server.proc.poll() is None
    # Nothing reached the device through an address of the old context.
    assert "simhost gpu: device 0:" not in system.server.output()[seen:]


def test_check_under_way_when_the_gpu_fails_goes_on_from_its_position_after_the_reset(
        system, zvapi):
    def edit_dg1(speed):
        edit = zvapi.DriveGroupEditRequest(dg_id=1, attr="rebuild_speed", val=speed)
        return system.call("DriveGroupEdit", edit, zvapi.DriveGroupEditReply)[:2]

    def sub_task():
        task = system.cc_describe().cur_task
        return task, (task.sub_tasks[0] if task.sub_tasks else None)

    simhost(system.machine, "gpu", "rate", "64")  # the check outlasts the failure
    # The GPU reset of the test before leaves its groups to resync one after the other, and a
    # resync of DG1 aborts a check of it: on a loaded machine it may come after this start, and
    # then the check is started again once every group is optimal.
    for _ in range(5):
        system.run("start", "cc", "manual_task", "1")
        task, sub = system.wait_until(
            "check under way or ended", lambda: (t := sub_task())[1] and (
                (t[0].running and t[1].cur_pos > 0) or not t[0].running) and t)
        if task.running:
            break
        assert sub.aborted, task
        simhost(system.machine, "gpu", "rate", str(FAST))
        system.wait_until("every group optimal", lambda: all(
            g["State"] == "OPTIMAL" for g in system.dgs().values()))
        simhost(system.machine, "gpu", "rate", "64")
    assert task.running, task
    simhost(system.machine, "fault", "add", "gpu.cudaStreamSynchronize", "--error", "719",
            "--count", "-1")
    # The change is made, but its relaunch fails: the GPU is reset at the next change.
    code, details = edit_dg1("high")
    assert code == grpc.StatusCode.INTERNAL and "the GPU kernels are not running" in details, \
        (code, details)
    time.sleep(1)
    stopped_at = sub_task()[1].cur_pos
    time.sleep(1)
    # The kernels are stopped: the check stays listed as running, and does not move.
    task, sub = sub_task()
    assert task.running and sub.cur_pos == stopped_at and not sub.aborted, task

    simhost(system.machine, "fault", "clear")
    assert edit_dg1("low") == (grpc.StatusCode.OK, "")
    # The relaunched kernels take the check up where it was, not from its start.
    seen = []

    def moved():
        seen.append(sub_task()[1].cur_pos)
        return seen[-1] > stopped_at

    system.wait_until("check moves again", moved)
    assert min(seen) >= stopped_at, (seen, stopped_at)
    simhost(system.machine, "gpu", "rate", str(FAST))
    done = system.wait_until("check end", lambda: (t := system.cc_describe().cur_task)
                             and not t.running and t)
    assert [(s.dg_id, s.aborted, s.cur_pos == s.end_pos) for s in done.sub_tasks] == \
        [(1, False, True)], done


def test_asserted_gpu_is_reported_and_refuses_changes(system, zvapi):
    simhost(system.machine, "gpu", "assert", "assert from the test")
    system.server.wait_for("assert from the test")
    status = lambda: system.call("ServiceStatus", zvapi.ServiceStatusRequest(),  # noqa: E731
                                 zvapi.ServiceStatusReply)[2]
    reply = system.wait_until("the assertion reported", lambda: (s := status()).need_reboot
                              and s)
    assert reply.service_ready and not reply.controller_available

    refused = [
        ("CCStartManualTask", zvapi.CCStartManualTaskRequest(dg_ids=[0]), zvapi.Void),
        ("DriveGroupEdit", zvapi.DriveGroupEditRequest(dg_id=0, attr="rebuild_speed",
                                                       val="high"), zvapi.DriveGroupEditReply),
        ("DriveGroupCreate", zvapi.DriveGroupCreateRequest(mode=zvapi.DGM_RAID0, pd_ids=[2]),
         zvapi.DriveGroupCreateReply),
        ("DriveGroupDelete", zvapi.DriveGroupDeleteRequest(dg_ids=[0]),
         zvapi.DriveGroupDeleteReply),
        ("PhysicalDriveEdit", zvapi.PhysicalDriveEditRequest(pd_id=0, attr="marker",
                                                             val="offline"),
         zvapi.PhysicalDriveEditReply),
    ]
    for method, request, reply_type in refused:
        code, details, _ = system.call(method, request, reply_type)
        assert (code, details) == (grpc.StatusCode.UNAVAILABLE, ASSERTED), method
    # Nothing changed, and the listings still answer.
    dgs = system.dgs()
    assert sorted(dgs) == [0, 1, 2]
    assert not system.cc_describe().cur_task.running
    assert "kick gpu thread skipped" not in system.server.output()
