"""Rebuilds in a group in rescue mode, and beside it: a rescue member that no other member holds
a valid copy for is not rebuilt and says why, while another group's rebuild onto a hot spare
runs to its end; a rescue group whose stale member has a valid source is rebuilt to its end
(the group staying in rescue mode) while another group rebuilds at the same time.

One machine; the tests run in file order and each leaves the state the next expects: DG0 a
RAID1 of PD0-PD1, DG1 a RAID1 of PD2-PD3, DG2 a RAID5 of PD5-PD7, each with a VD, and PD4
free (later a global spare).
"""

import json
from pathlib import Path

import pytest

from e2e_common import BIN, ctl, make_machine, simhost, start_server, wait_until

NVME_COUNT = 8
NVME_SIZE = 256 << 20
FAST = 1 << 20  # sectors per emulated GPU step: background work ends within a step
# Slow enough that two rebuilds are seen under way together: tens of seconds for a member.
SLOW = 32
NO_SOURCE = "not started: no member of DG0 holds a valid copy"
NO_SOURCE_LOG = "DG0: PD0 rebuild not started: no member of DG0 holds a valid copy"


class System:
    def __init__(self, machine):
        self.machine = machine
        self.server = start_server(machine)

    def restart(self, kill=False):
        if kill:
            self.server.proc.kill()
            self.server.stop()
        else:
            assert self.server.stop() == 0, self.server.output()[-4000:]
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

    def wait_until(self, what, probe, timeout=180):
        return wait_until(what, probe, timeout, lambda: self.server.output()[-6000:])


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    root = make_machine(tmp_path_factory.mktemp("rescue") / "simhost", nvme=NVME_COUNT,
                        nvme_size=NVME_SIZE)
    # The localisation file the build makes from the service's built-in catalogue (the tool
    # renders event messages with it).
    l10n = root / "fs/C/Program Files/Quorvantine/l10n"
    l10n.mkdir(parents=True, exist_ok=True)
    (l10n / "en-us.json").write_text((Path(BIN).parent / "share/l10n/en-us.json").read_text())
    sys_ = System(root)
    yield sys_
    sys_.server.stop()
    if sys_.server.proc.poll() is None:
        sys_.server.proc.kill()


def progress(pd):
    return float(pd["Progress"].rstrip("%")) if pd["Progress"] else 0.0


def test_array_is_built(system):
    nqns = sorted(d["NQN"] for d in system.result("list", "nd"))
    assert len(nqns) == NVME_COUNT
    system.run("create", "pd", "-q", *nqns)
    system.run("create", "dg", "-q", "-f", "RAID1", "0", "1")
    system.run("create", "dg", "-q", "-f", "RAID1", "2", "3")
    system.run("create", "dg", "-q", "-f", "RAID5", "5-7")
    for dg in ("0", "1", "2"):
        system.run("create", "vd", "-f", dg, "16MiB")
    simhost(system.machine, "gpu", "rate", str(FAST))
    assert [g["State"] for g in system.dgs().values()] == ["OPTIMAL"] * 3
    assert system.pds()[4]["State"] == "UNCONFIGURED_GOOD"


def test_rescue_member_without_a_source_is_held_back_and_another_group_rebuilds(system):
    system.run("edit", "pd", "0", "marker", "offline")
    system.wait_until("DG0 degraded", lambda: system.dgs()[0]["State"] == "DEGRADED")
    system.run("edit", "pd", "1", "marker", "bad")
    system.wait_until("DG0 failed", lambda: system.dgs()[0]["State"] == "FAILED")
    system.run("edit", "dg", "0", "rescue_mode", "on")
    system.run("edit", "pd", "0", "marker", "online")
    system.wait_until("DG0 in rescue with PD0 rebuilding", lambda: system.dgs()[0]["State"] ==
                      "RESCUE" and system.pds()[0]["State"] == "REBUILD")

    # A global spare (made one only now: it would have taken PD0's place in the degraded DG0).
    # DG1 loses a member: the spare takes its place and is rebuilt to its end although DG0's
    # member cannot be.
    system.run("edit", "pd", "4", "hotspare", "global")
    assert system.pds()[4]["State"] == "HOTSPARE"
    system.run("edit", "pd", "2", "marker", "offline")
    system.wait_until("DG1 rebuilt onto PD4", lambda: (d := system.result("describe", "dg", "1"))
                      ["State"] == "OPTIMAL" and d["PdIds"] == [4, 3])
    pds = system.pds()
    assert (pds[4]["State"], pds[4]["DgId"]) == ("ONLINE", "1")

    # PD0's data is older than what DG0 held, and no other member holds a valid copy: its
    # rebuild is not started, and the drive says why; the tool shows a rescue group's rebuilding
    # member as failed.
    assert system.dgs()[0]["State"] == "RESCUE"
    assert (pds[0]["State"], pds[0]["Progress"], pds[0]["Status"]) == \
        ("REBUILD", "0.00%", "failed"), pds[0]
    assert system.result("describe", "pd", "0")["Attributes"]["rebuild"] == NO_SOURCE
    assert "rebuild" not in system.result("describe", "pd", "4")["Attributes"]
    # Said once, although the layout was published again at every change since.
    assert system.server.output().count(NO_SOURCE_LOG) == 1

    # The same after a restart.
    system.restart()
    assert system.dgs()[0]["State"] == "RESCUE" and system.dgs()[1]["State"] == "OPTIMAL"
    pds = system.pds()
    assert pds[0]["State"] == "REBUILD" and pds[4]["State"] == "ONLINE"
    assert system.result("describe", "pd", "0")["Attributes"]["rebuild"] == NO_SOURCE
    system.wait_until("the warning at the start", lambda: NO_SOURCE_LOG in system.server.output())


def test_rescue_rebuild_with_a_source_ends_beside_another_groups_rebuild(system):
    # A RAID5 group that loses a member and then the service without a clean stop comes back
    # failed: its stale member cannot take part in the resynchronisation.
    system.run("edit", "pd", "7", "marker", "bad")
    system.wait_until("DG2 degraded", lambda: system.dgs()[2]["State"] == "DEGRADED")
    system.restart(kill=True)
    assert system.dgs()[2]["State"] == "FAILED"
    system.run("edit", "dg", "2", "rescue_mode", "on")
    system.wait_until("DG2 in rescue, DG1 resynchronised", lambda: (
        (g := system.dgs())[2]["State"] == "RESCUE" and g[1]["State"] == "OPTIMAL"))

    # Two rebuilds at once, slow enough to be seen under way together: DG1's PD3, which
    # dropped out and came back, and DG2's PD7, made good again (PD5 and PD6 hold its data).
    simhost(system.machine, "gpu", "rate", str(SLOW))
    system.run("edit", "pd", "3", "marker", "offline")
    system.wait_until("DG1 degraded", lambda: system.dgs()[1]["State"] == "DEGRADED")
    system.run("edit", "pd", "3", "marker", "online")
    system.run("edit", "pd", "7", "marker", "good")
    system.wait_until("DG1 and DG2 rebuilding", lambda: (
        (g := system.dgs())[1]["State"] == "RECOVERY" and g[2]["State"] == "RESCUE"))
    assert "rebuild" not in system.result("describe", "pd", "7")["Attributes"]
    system.wait_until("both rebuilds under way", lambda: all(
        p["State"] == "REBUILD" and progress(p) > 0 for i, p in system.pds().items()
        if i in (3, 7)))

    simhost(system.machine, "gpu", "rate", str(FAST))
    system.wait_until("both rebuilds ended", lambda: (
        (p := system.pds())[3]["State"] == "ONLINE" and p[7]["State"] == "ONLINE"))
    dgs = system.dgs()
    assert dgs[1]["State"] == "OPTIMAL"
    # The group stays in rescue mode while its flag is set.
    assert dgs[2]["State"] == "RESCUE"
    assert system.result("describe", "dg", "2")["PdIds"] == [5, 6, 7]
    messages = [e["Message"] for e in system.result("list", "event")]
    for want in ("Physical Drive 7 state has transitioned from rebuild to online.",
                 "Physical Drive 3 state has transitioned from rebuild to online."):
        assert any(m.endswith(want) for m in messages), (want, messages)
    # DG0's member, without a source, is still held back.
    assert system.pds()[0]["State"] == "REBUILD"
    assert system.result("describe", "pd", "0")["Attributes"]["rebuild"] == NO_SOURCE
