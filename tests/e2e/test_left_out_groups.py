"""A group that start-up leaves out stays in the administrator's hands: listed offline as
stored, its members shown serving nothing, the reason in its description, and removable with
its drives freed; and drive slots are stored afresh at every start.

The cases work on copies of test_startup_damage's two-group machine (DG0 RAID1 over PD0-PD1,
DG1 RAID5 over PD2-PD4, one VD each); its own ctest entry, so they run beside those cases."""

import pytest

from e2e_common import ctl, simhost, stop_server
from test_startup_damage import (HEALTHY, assert_all_served, base, edit_conf, groups, machine,
                                 no_blocks, pd_states, result, run_ctl, service, stored, vds)

__all__ = ["base", "machine", "service"]  # fixtures, taken from the file that defines them


def test_a_left_out_group_is_shown_as_stored_and_can_be_deleted(machine, service, zvapi):
    written = edit_conf(zvapi, machine, no_blocks)
    entry = written.dg_map[1]
    members = sorted(pd_id for pd_id, pd in written.pd_map_v3.items() if pd.dg_id == 1)
    assert members == [2, 3, 4]
    srv = service()
    listed = {g["DgId"]: g for g in result(srv, "list", "dg")}
    assert listed[0]["State"] == "OPTIMAL"
    assert (listed[1]["State"], listed[1]["Mode"], listed[1]["VdNum"]) == (
        "OFFLINE", "RAID5", len(entry.virtual_drives_map)), listed[1]
    assert (listed[1]["Capacity"], listed[1]["Used"]) == (
        entry.block_num * 4096, entry.used_block_num * 4096), listed[1]
    # Its members serve nothing; the other group's are online.
    states = pd_states(srv)
    assert [states[i] for i in members] == ["OFFLINE"] * 3, states
    assert [states[i] for i in (0, 1)] == ["ONLINE"] * 2, states
    described = result(srv, "describe", "dg", "1")
    assert described["State"] == "OFFLINE" and described["PdIds"] == members, described
    assert described["Attrs"]["left_out"] == "DG1 has a capacity of 0 blocks", described
    # A drive of the group is still its member; deleting the group frees them all.
    r = ctl(srv.port, machine, "delete", "pd", "2")
    assert r.returncode != 0 and "PD2 is still used by DG1" in r.stdout + r.stderr, r
    run_ctl(srv, "delete", "vd", "1", "0")
    run_ctl(srv, "delete", "dg", "1")
    assert groups(srv) == {0: "OPTIMAL"}
    states = pd_states(srv)
    assert [states[i] for i in members] == ["UNCONFIGURED_GOOD"] * 3, states
    events = [e["Message"] for e in result(srv, "list", "event")]
    assert any("Drive Group 1" in m and "deleted" in m.lower() for m in events), events
    run_ctl(srv, "delete", "pd", "2")
    assert stop_server(srv) == 0
    after = stored(zvapi, machine)
    assert list(after.dg_map) == [0]
    assert sorted(after.pd_map_v3) == [0, 1, 3, 4]
    assert [after.pd_map_v3[i].dg_id for i in (3, 4)] == [-1, -1]
    srv = service()
    assert_all_served_but(srv, left_out=1)


def leave_out_by_capacity(zvapi, machine):
    edit_conf(zvapi, machine, no_blocks)
    return 1


def leave_out_by_the_driver(zvapi, machine):
    simhost(machine, "fault", "add", "ioctl.0x42430", "--error", "1117", "--count", "1")
    return 0


@pytest.mark.parametrize("leave_out", [leave_out_by_capacity, leave_out_by_the_driver],
                         ids=["capacity", "driver"])
def test_a_left_out_group_keeps_its_vds_until_they_are_deleted(machine, service, zvapi,
                                                               leave_out):
    dg = leave_out(zvapi, machine)
    srv = service()
    assert groups(srv)[dg] == "OFFLINE", srv.output()[-4000:]
    # The rule of a served group: refused while it holds a VD, and nothing changes.
    r = ctl(srv.port, machine, "delete", "dg", str(dg))
    assert r.returncode != 0 and f"DG{dg} still has 1VD(s)" in r.stdout + r.stderr, r
    r = ctl(srv.port, machine, "delete", "vd", str(dg), "1")
    assert r.returncode != 0 and f"VD1 not found in DG{dg}" in r.stdout + r.stderr, r
    assert stop_server(srv) == 0
    kept = stored(zvapi, machine)
    assert dg in kept.dg_map and list(kept.dg_map[dg].virtual_drives_map) == [0], kept.dg_map
    # Its VD goes from the configuration, then the group.
    leave_out(zvapi, machine)
    srv = service()
    assert groups(srv)[dg] == "OFFLINE", srv.output()[-4000:]
    run_ctl(srv, "delete", "vd", str(dg), "0")
    assert list(stored(zvapi, machine).dg_map[dg].virtual_drives_map) == []
    listed = {g["DgId"]: g for g in result(srv, "list", "dg")}
    assert listed[dg]["VdNum"] == 0, listed[dg]
    events = [e["Message"] for e in result(srv, "list", "event")]
    assert any(f"Virtual Drive 0 for Drive Group {dg} has been deleted." in m for m in events)
    run_ctl(srv, "delete", "dg", str(dg))
    assert stop_server(srv) == 0
    assert dg not in stored(zvapi, machine).dg_map
    srv = service()
    assert_all_served_but(srv, left_out=dg)


def assert_all_served_but(srv, left_out):
    assert groups(srv) == {g: s for g, s in HEALTHY.items() if g != left_out}, srv.output()[-4000:]
    assert vds(srv) == {(g, 0): "OPTIMAL" for g in HEALTHY if g != left_out}


def test_drive_slots_are_stored_afresh_at_every_start(machine, service, zvapi):
    before = stored(zvapi, machine)
    slots = {i: (pd.backup_slot_bdf, pd.backup_slot_domain) for i, pd in before.pd_map_v3.items()}
    assert all(bdf != 0xFFFFFF for bdf, _ in slots.values()), slots

    def stale_slots(c):
        for pd in c.pd_map_v3.values():
            pd.backup_slot_bdf, pd.backup_slot_domain = 0x123456, 7
    edit_conf(zvapi, machine, stale_slots)
    srv = service()
    assert_all_served(srv)
    assert stop_server(srv) == 0
    after = stored(zvapi, machine)
    assert {i: (pd.backup_slot_bdf, pd.backup_slot_domain)
            for i, pd in after.pd_map_v3.items()} == slots
