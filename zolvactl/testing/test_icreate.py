"""The icreate wizards on a terminal (pty) against the fake service."""
import json
import signal
import termios

import pytest

from harness import TOOL
from pty_driver import PtyProgram

DOWN, RIGHT, ENTER, CTRL_C = "\x1b[B", "\x1b[C", "\r", "\x03"


def wizard(tool, fake, *args):
    return PtyProgram([TOOL, "icreate", *args, "--daemon-port", str(fake.port)], env=tool.env)


def calls(fake):
    return [c for c in fake.requests() if c["method"] != "Ping"]


NVME = {"nvme_drives": [
    {"nqn": "nqn.a", "dev_path": "/dev/nvme0", "model": "A", "capacity": 1 << 30,
     "binded": True, "numa_node": 0},
    {"nqn": "nqn.b", "dev_path": "/dev/nvme1", "model": "Sim SSD   ", "capacity": 1 << 30,
     "numa_node": 0},
    {"nqn": "nqn.c", "dev_path": "/dev/nvme2", "model": "C", "capacity": 3 << 40,
     "numa_node": 1},
    {"nqn": "nqn.d", "dev_path": "/dev/nvme3", "model": "D", "capacity": 5, "numa_node": -1}]}


def test_physical_drives_chosen_confirmed_and_created(tool):
    fake = tool.service({"replies": {
        "NVMeDriveList": {"reply": NVME},
        "PhysicalDriveCreate": {"reply": {"pds": [
            {"pd_id": 3, "guid": "nqn.b", "reqname": "nqn.b"},
            {"pd_id": -1, "guid": "nqn.d", "reqname": "nqn.d", "code": 6,
             "error_message": "PD exists"}]}}}})
    with wizard(tool, fake, "pd", "-f", "--format", "json") as p:
        offered = p.expect("NUMA:N/A, Device Path:/dev/nvme3")
        p.expect("Capacity:5 B")
        assert "NUMA:0, Device Path:/dev/nvme1, NQN/WWID:nqn.b, Model:Sim SSD, Capacity:1.0 GiB" \
            in offered
        assert "NUMA:1, Device Path:/dev/nvme2, NQN/WWID:nqn.c, Model:C, Capacity:3.0 TiB" in offered
        assert "nqn.a" not in offered  # already bound
        p.send(" " + DOWN + DOWN + " " + ENTER)
        p.expect("Create new physical drive now? (y/N)")
        p.send("y" + ENTER)
        status = p.wait()
    assert status == 233  # 1001 through 8 bits
    assert "Icreate physical drive PD3 (nqn.b) successfully." in p.output
    assert "Icreate physical drive nqn.d failed: PD exists" in p.output
    assert "Icreate physical drive failed: Failed to create some PDs" in p.output
    assert "ErrorCode" not in p.output  # short lines only, whatever the format
    create = calls(fake)[-1]
    assert create["method"] == "PhysicalDriveCreate"
    r = create["request"]
    assert (r["nvme_devs"], r["pd_ids"], r["door_bell_forward"], r["replace"]) == \
        (["nqn.b", "nqn.d"], [-1, -1], True, False)


def test_physical_drive_numa_filter_and_nothing_chosen(tool):
    fake = tool.service({"replies": {"NVMeDriveList": {"reply": NVME}}})
    with wizard(tool, fake, "pd", "--numa-node", "1") as p:
        offered = p.expect("Capacity:3.0 TiB")
        p.send(ENTER)  # none chosen
        status = p.wait()
    assert status == 1
    assert "nqn.b" not in offered and "nqn.d" not in offered
    assert "Create new physical drive now?" not in p.output
    assert "Icreate physical drive failed: operation canceled" in p.output
    assert [c["method"] for c in calls(fake)] == ["NVMeDriveList"]


def test_physical_drive_without_free_drives_asks_nothing(tool):
    fake = tool.service({"replies": {"NVMeDriveList": {"reply": {"nvme_drives": [
        NVME["nvme_drives"][0]]}}}})
    r = tool.run("icreate", "pd", service=fake)
    assert r.returncode == 1
    assert r.stderr == "Icreate physical drive failed: No available NVMe drives\n"
    assert r.stdout == ""


PDS = {"physical_drives": [
    {"pd_id": 0, "guid": "nqn.x", "model": "X ", "sector_num": 2000000},
    {"pd_id": 4, "guid": "nqn.y", "model": "Y", "sector_num": 2000000},
    {"pd_id": 5, "guid": "nqn.spare", "model": "S", "sector_num": 2000000,
     "state": "PDS_HOTSPARE"},  # not offered: the service takes no spare as a member
    {"pd_id": 7, "guid": "nqn.z", "model": "Z", "sector_num": 2000000}]}


def test_drive_group_refused_then_created(tool):
    fake = tool.service({"replies": {
        "PhysicalDriveList": {"reply": PDS},
        "DriveGroupCreate": {"reply": {"dg_id": 2}}}})
    with wizard(tool, fake, "dg") as p:
        modes = p.expect("RAID6")
        assert modes.endswith("> RAID0\r\n  RAID1\r\n  RAID10\r\n  RAID5\r\n  ")  # sorted as texts
        p.send(DOWN * 3 + ENTER)
        p.expect("Choose one or more physical drives:")
        p.expect("PD ID:0, NQN/WWID:nqn.x, Model:X, Capacity:1.0 GB")
        p.send(RIGHT + ENTER)  # all of them
        p.expect("Create new drive group now? (y/N)")
        p.send("n" + ENTER)
        assert p.wait() == 1
    assert "Icreate drive group failed: operation canceled" in p.output
    assert [c["method"] for c in calls(fake)] == ["PhysicalDriveList"]
    assert calls(fake)[0]["request"] == {"dg_id": -1, "all": False, "free": True}

    with wizard(tool, fake, "dg") as p:
        p.expect("Drive group RAID mode:")
        p.send(DOWN + ENTER)  # RAID1
        offered = p.expect("PD ID:7")
        assert "PD ID:4" in offered and "nqn.spare" not in offered
        p.send(DOWN + " " + DOWN + " " + ENTER)
        p.expect("(y/N)")
        p.send("maybe" + ENTER)
        p.expect("please answer y or n")
        p.send("YES" + ENTER)
        assert p.wait() == 0
    assert "Icreate drive group DG2 successfully." in p.output
    r = calls(fake)[-1]["request"]
    assert (r["pd_ids"], r["mode"], r["init_type"], r["name"], r["description"]) == \
        ([4, 7], "DGM_RAID1", "DGIT_DEFAULT", "", "")


def test_drive_group_without_free_drives_follows_the_prompts(tool):
    fake = tool.service({"replies": {
        "PhysicalDriveList": {"reply": {}},
        "DriveGroupCreate": {"status": {"code": 3, "message": "Need at least 1 PD"}}}})
    # No drive to offer: the empty choice is shown and submitted, the confirmation asked.
    with wizard(tool, fake, "dg") as p:
        p.expect("Drive group RAID mode:")
        p.send(ENTER)
        p.expect("Choose one or more physical drives:")
        p.send(" " + DOWN + ENTER)  # nothing to toggle or move to
        p.expect("Create new drive group now? (y/N)")
        p.send("n" + ENTER)
        assert p.wait() == 1
    assert "Icreate drive group failed: operation canceled" in p.output
    assert "No available" not in p.output
    # Confirmed: the service judges the empty request.
    with wizard(tool, fake, "dg") as p:
        p.expect("Drive group RAID mode:")
        p.send(ENTER)
        p.expect("Choose one or more physical drives:")
        p.send(ENTER)
        p.expect("(y/N)")
        p.send("y" + ENTER)
        assert p.wait() == 3
    assert "Icreate drive group failed: Need at least 1 PD" in p.output
    created = [c["request"] for c in calls(fake) if c["method"] == "DriveGroupCreate"]
    assert len(created) == 1 and created[0].get("pd_ids", []) == []


def test_drive_group_with_no_drive_chosen_still_asks(tool):
    fake = tool.service({"replies": {"PhysicalDriveList": {"reply": PDS}}})
    with wizard(tool, fake, "dg") as p:
        p.expect("Drive group RAID mode:")
        p.send(ENTER)
        p.expect("PD ID:7")
        p.send(ENTER)  # none chosen
        p.expect("Create new drive group now? (y/N)")
        p.send(ENTER)
        assert p.wait() == 1
    assert "Icreate drive group failed: operation canceled" in p.output
    assert [c["method"] for c in calls(fake)] == ["PhysicalDriveList"]


def test_virtual_drive_without_groups_fails_at_the_choice(tool):
    fake = tool.service({"replies": {"DriveGroupList": {"reply": {}}}})
    with wizard(tool, fake, "vd") as p:
        p.expect("? Select drive group:")
        assert p.wait() == 3
    assert "Icreate virtual drive failed: no options to choose from" in p.output
    assert "No available" not in p.output


def test_drive_group_interrupted_at_the_mode(tool):
    fake = tool.service({"replies": {"PhysicalDriveList": {"reply": PDS}}})
    with wizard(tool, fake, "dg") as p:
        p.expect("Drive group RAID mode:")
        p.send(CTRL_C)
        assert p.wait() == 3
    assert "Icreate drive group failed: interrupt" in p.output
    assert calls(fake) == []
    r = tool.run("icreate", "dg", service=fake, stdin="")
    assert r.returncode == 3
    assert "Icreate drive group failed: the prompts need a terminal on standard input" in r.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_at_a_prompt_gives_the_terminal_back(tool, sig):
    fake = tool.service({"replies": {"PhysicalDriveList": {"reply": PDS}}})
    with wizard(tool, fake, "dg") as p:
        modes = p.local_modes()
        p.expect("Drive group RAID mode:")
        assert not p.local_modes() & termios.ICANON  # raw while the prompt runs
        p.proc.send_signal(sig)
        assert p.wait() == -sig
        assert p.local_modes() == modes
        assert p.output.endswith("\x1b[?25h\r\n")  # the cursor shown again
    assert calls(fake) == []


DGS = {"drive_groups": [
    {"dg_id": 0, "mode": "DGM_RAID0", "vd_num": 1, "block_num": 1000, "free_block_num": 0,
     "used_block_num": 1000},
    {"dg_id": 1, "mode": "DGM_RAID5", "vd_num": 0, "block_num": 3000, "free_block_num": 1000,
     "used_block_num": 2000}]}


def test_virtual_drive_default_size(tool):
    fake = tool.service({"replies": {
        "DriveGroupList": {"reply": DGS},
        "VirtualDriveCreate": {"reply": {"vd_id": 4}}}})
    with wizard(tool, fake, "vd") as p:
        p.expect("DG ID: 0, Mode: DGM_RAID0, VD Num: 1, Capacity: 4.1 MB, Free: 0 B, Used: 4.1 MB")
        p.send(DOWN + ENTER)
        p.expect("{DG ID: 1, Mode: DGM_RAID5, VD Num: 0, Capacity: 12 MB, Free: 4.1 MB, "
                 "Used: 8.2 MB 1}")
        p.expect("Virtual drive size, a number with an optional unit k, M, G, T, Ki, Mi, Gi, Ti "
                 "(default: 4096k):")
        p.send("  " + ENTER)
        p.expect("Create new virtual drive now? (y/N)")
        p.send("y" + ENTER)
        assert p.wait() == 0
    assert "Icreate virtual drive VD4 in DG1 successfully." in p.output
    assert calls(fake)[0]["request"]["all"] is True
    r = calls(fake)[-1]["request"]
    assert (r["dg_id"], r["size"], r["all_size"], r["force_clean"]) == (1, "4096000", False, False)


def test_virtual_drive_size_answers(tool):
    fake = tool.service({"replies": {
        "DriveGroupList": {"reply": DGS},
        "VirtualDriveCreate": {"status": {"code": 8, "message": "No space"}}}})
    cases = [("0", 2, "Icreate virtual drive in DG1 failed: VD size MUST greater than 0"),
             ("2MB", 8, "Icreate virtual drive in DG1 failed: No space"),
             # A typo is said and asked again; the next answer counts.
             ("10X", 8, "Icreate virtual drive in DG1 failed: No space")]
    for answer, status, line in cases:
        with wizard(tool, fake, "vd") as p:
            p.expect("Select drive group:")
            p.send(DOWN + ENTER)
            p.expect("(default: 4096k):")
            p.send(answer + ENTER)
            if answer == "10X":
                p.expect('"10X" is not a size (unknown unit); try again')
                p.expect("(default: 4096k):")
                p.send("2M" + ENTER)
            if status == 8:
                p.expect("(y/N)")
                p.send("y" + ENTER)
            assert p.wait() == status, (answer, p.output)
        assert line in p.output, (answer, p.output)
        assert "parse_bytes" not in p.output, p.output
    creates = [c for c in calls(fake) if c["method"] == "VirtualDriveCreate"]
    assert [c["request"]["size"] for c in creates] == ["2000000", "2000000"]


def test_multiple_choice_pages_twelve_options(tool):
    many = {"physical_drives": [{"pd_id": i, "guid": f"nqn.p{i}", "model": "M", "sector_num": 8}
                                for i in range(14)]}
    fake = tool.service({"replies": {"PhysicalDriveList": {"reply": many},
                                     "DriveGroupCreate": {"reply": {"dg_id": 0}}}})
    with wizard(tool, fake, "dg") as p:
        p.expect("Drive group RAID mode:")
        p.send(ENTER)  # RAID0
        first = p.expect("nqn.p11,")
        assert "nqn.p0," in first
        p.expect("Capacity:4.1 kB")
        while p._read(0.3):  # the whole first page
            pass
        assert "nqn.p12," not in p.output  # beyond the twelve of a page
        p.send(DOWN * 13)
        p.expect("nqn.p13,")
        p.send(" " + ENTER)
        p.expect("(y/N)")
        p.send("y" + ENTER)
        assert p.wait() == 0
    assert calls(fake)[-1]["request"]["pd_ids"] == [13]
