"""create and delete against the fake service."""
import json


def has(request, **fields):
    """The recorded request (every field written) holds these values."""
    return {k: request.get(k) for k in fields} == fields


def test_create_drive_group_and_virtual_drive(tool):
    fake = tool.service({"replies": {
        "DriveGroupCreate": {"reply": {"dg_id": 2}, "delay_ms": 1300},
        "VirtualDriveCreate": {"reply": {"vd_id": 4}}}})
    r = tool.run("create", "dg", "RAID5", "0-2", "5", "1", "-b", service=fake)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "."  # one dot a second while the call waits, no line end
    assert r.stderr == "Create drive group successfully.\nCreate drive group DG2 successfully.\n"
    r = tool.run("create", "vd", "0", "10G", "-f", "--format", "json", service=fake)
    assert json.loads(r.stdout) == {"ErrorCode": 0, "ErrorMessage": "",
                                    "Result": {"DgId": 0, "VdId": 4}}
    r = tool.run("create", "vd", "1", service=fake)
    assert r.stderr.splitlines()[-1] == "Create virtual drive DG1/VD4 successfully."
    reqs = [c["request"] for c in fake.requests() if c["method"] != "Ping"]
    assert has(reqs[0], pd_ids=[0, 1, 2, 5], mode="DGM_RAID5", init_type="DGIT_BACKGROUND",
               is_nqn=False, name="")
    assert has(reqs[1], dg_id=0, size="10000000000", all_size=False, force_clean=True)
    assert has(reqs[2], dg_id=1, size="0", all_size=True, force_clean=False)


def test_create_argument_errors_make_no_call(tool, service):
    cases = [
        (["create", "dg", "RAID10", "0", "1", "-b", "-z"], 3,
         "Create drive group failed: Invalid init flag: -b -z -f are mutually exclusive"),
        (["create", "dg", "RAID7", "0", "1"], 3, "Create drive group failed: Unsupported DG mode RAID7"),
        (["create", "dg", "Raid5", "0", "1"], 3, "Create drive group failed: Unsupported DG mode Raid5"),
        (["create", "dg", "RAID1", "0", "32"], 3, "Create drive group failed: Specified PD ID incorrect: "),
        (["create", "vd", "0", "0GB"], 14, "Create virtual drive failed: Can not create zero size VD"),
        (["create", "vd", "x"], 3, "Create virtual drive failed: Specified DG ID incorrect format: "),
        (["create", "pd", "/dev/nvme0-200"], 3, "Create physical drive failed: "),
        (["create", "pd", "/dev/nvme5"], 9, "Create physical drive failed: Device does not exist: /dev/nvme5"),
        (["create", "pd", "-s", "50MB", "nqn.x"], 3, "Create physical drive failed: Size is not valid"),
        (["create", "pd", "eui.x"], 3, "Create physical drive failed: Invalid prefix: eui.x"),
    ]
    for args, code, line in cases:
        r = tool.run(*args, service=service)
        assert r.returncode == code, (args, r.stderr)
        assert r.stderr.startswith(line), (args, r.stderr)
    assert [c["method"] for c in service.requests() if c["method"] != "Ping"] == []


def test_create_physical_drives_partly_failed(tool):
    fake = tool.service({"replies": {
        "PhysicalDriveCreate": {"reply": {"pds": [
            {"pd_id": 3, "guid": "nqn.a", "reqname": "nqn.a"},
            {"pd_id": -1, "guid": "", "reqname": "nqn.b", "code": 6, "error_message": "PD exists"},
            {"pd_id": -1, "guid": "nqn.c", "reqname": "nqn.c", "code": 6,
             "error_message": "Device nqn.c has already been created"},
            {"pd_id": -1, "guid": "nqn.d", "reqname": "nqn.d", "code": 9,
             "error_message": "Device nqn.d is busy"}]}},
        # The drives the service has: the refused device's drive is named by its id.
        "PhysicalDriveList": {"reply": {"physical_drives": [
            {"pd_id": 4, "guid": "nqn.d"}, {"pd_id": 7, "guid": "nqn.c   "}]}}}})
    (tool.root / "dev").mkdir()
    (tool.root / "dev" / "nvme2").write_text("")
    r = tool.run("create", "pd", "-q", "-s", "100MiB", "nqn.a", "nqn.b", service=fake)
    assert r.returncode == 233  # 1001 seen through 8 bits
    assert r.stdout == ""
    assert r.stderr.splitlines() == [
        "Create physical drive failed: Failed to create some PD(s)",
        "Create physical drive PD3 (nqn.a) successfully.",
        "Create physical drive nqn.b failed: PD exists",
        "Create physical drive nqn.c failed: Device nqn.c has already been created as PD7",
        "Create physical drive nqn.d failed: Device nqn.d is busy"]
    r = tool.run("create", "pd", "-q", "/dev/nvme2", "--format", "json", service=fake)
    doc = json.loads(r.stdout)
    assert doc["ErrorCode"] == 1001 and len(doc["Result"]) == 4
    assert list(doc["Result"][0]) == ["RequestedDevice", "ErrorCode", "ErrorMessage", "PdId"]
    assert doc["Result"][2]["ErrorMessage"] == "Device nqn.c has already been created as PD7"
    reqs = [c["request"] for c in fake.requests() if c["method"] == "PhysicalDriveCreate"]
    assert has(reqs[0], nvme_devs=["nqn.a", "nqn.b"], pd_ids=[-1, -1],
               restricted_size="104857600", door_bell_forward=False, replace=False)
    assert has(reqs[1], nvme_devs=["/dev/nvme2"], restricted_size="0")
    # One listing per run, only for the drives that exist already.
    lists = [c["request"] for c in fake.requests() if c["method"] == "PhysicalDriveList"]
    assert lists == [{"dg_id": -1, "all": True, "free": False}] * 2


def test_delete_objects_partly_refused(tool):
    fake = tool.service({"replies": {
        "DriveGroupDelete": {"reply": {"failed_dgs": [
            {"id": 1, "code": 9, "error_message": "DG1 still has 2 VD(s)"}]}},
        "VirtualDriveDelete": {"reply": {"failed_vds": [
            {"id": 3, "code": 9, "error_message": "Need to delete from last VD"}]}},
        "PhysicalDriveDelete": {"reply": {}}}})
    r = tool.run("delete", "dg", "0-2", "4", service=fake)
    assert r.returncode == 233
    assert r.stderr.splitlines() == [
        "Delete drive group failed: Failed to delete some DGs.",
        "Delete drive group DG0 successfully.", "Delete drive group DG2 successfully.",
        "Delete drive group DG1 failed: DG1 still has 2 VD(s)",
        "Delete drive group DG4 failed: DG4 not found"]
    r = tool.run("delete", "vd", "0", "5", "2", "3", "--format", "json", service=fake)
    assert json.loads(r.stdout)["Result"] == {
        "DgId": 0, "SuccessfulVdIds": [5, 2],
        "FailedVdIds": [{"Id": 3, "ErrorCode": 9, "ErrorMessage": "Need to delete from last VD"}]}
    assert r.stderr == "Delete virtual drive failed: Failed to delete some VDs.\n"
    r = tool.run("delete", "pd", "0-1", service=fake)
    assert r.returncode == 0
    assert r.stderr.splitlines()[1:] == ["Delete physical drive PD0 successfully.",
                                         "Delete physical drive PD1 successfully."]
    reqs = {c["method"]: c["request"] for c in fake.requests()}
    assert has(reqs["DriveGroupDelete"], dg_ids=[0, 1, 2])
    # highest first: only the last virtual drive of a group can go at each step
    assert has(reqs["VirtualDriveDelete"], dg_id=0, vd_ids=[5, 3, 2], force=False)
    assert has(reqs["PhysicalDriveDelete"], pd_ids=[0, 1], replace=False)


def test_delete_refusals_before_any_call(tool, service):
    cases = [(["delete", "dg", "5"], 3), (["delete", "vd", "4", "0"], 9), (["delete", "vd", "8", "0"], 3),
             (["delete", "vd", "0"], 3), (["delete", "vd", "0", "1-0"], 3),
             (["delete", "vd", "0", "2", "3-1"], 3), (["delete", "pd", "0", "32"], 9), (["delete", "pd", "34"], 3),
             (["delete", "config", "sed", "abc"], 3), (["delete", "config", "led", "extra"], 3),
             (["delete", "config", "foo"], 3), (["delete", "event"], 3),
             (["delete", "event", "-e", "-2"], 3), (["delete", "event", "-d", "2022-05-20"], 3)]
    for args, code in cases:
        r = tool.run(*args, service=service)
        assert r.returncode == code, (args, r.stderr)
    r = tool.run("delete", "vd", "0", "1-0", service=service)
    assert r.stderr.startswith(
        "Delete virtual drive failed: Specified VD ID in incorrect format: no ids in 1-0\n")
    r = tool.run("delete", "pd", "0", "32", "33", service=service)
    assert r.stderr.startswith("Delete physical drive failed: Cannot delete imported bootable PD: "
                               "32,33, please delete the DG directly.")
    # Drives have the ids 0 to 31: an id beyond the imported ones is refused against that range.
    for arg, text in [("0-4294967295", "Invalid ID range: Min=0, Max=31, Input=0-4294967295"),
                      ("34", "Out of range: Min=0, Max=31, Input=34")]:
        r = tool.run("delete", "pd", arg, service=service)
        assert r.returncode == 3, r.stderr
        assert r.stderr.startswith("Delete physical drive failed: Specified PD ID in incorrect "
                                   "format: " + text), r.stderr
    r = tool.run("delete", "config", "sed", "all", stdin="whinzekjueshlznh\n", service=service)
    assert r.returncode == 3
    assert r.stdout == ("Do you really want to delete all SED key?\n"
                        "Repeat WHINZEKJUESHLZNH to continue: ")
    assert [c["method"] for c in service.requests() if c["method"] != "Ping"] == []


def test_delete_config_and_events(tool):
    fake = tool.service({"replies": {"ConfigDelete": {"reply": {}}, "EventDelete": {"reply": {}}}})
    r = tool.run("delete", "config", "sed", "all", stdin="WHINZEKJUESHLZNH\r\n", service=fake)
    assert r.returncode == 0 and r.stderr == "Delete config successfully.\n"
    tool.run("delete", "config", "sed", "nqn.x:1", service=fake)
    tool.run("delete", "event", "-e", "0", service=fake)
    tool.run("delete", "event", "-d", "2022/05/20", service=fake)
    reqs = [c["request"] for c in fake.requests() if c["method"] != "Ping"]
    assert [r["type"] for r in reqs[:2]] == ["CT_SED", "CT_SED"]
    assert has(reqs[0]["sed_req"], flags=1, guid="")
    assert has(reqs[1]["sed_req"], flags=0, guid="nqn.x:1")
    assert has(reqs[2], epoch="0", entries=0)
    assert has(reqs[3], epoch="1653004800", entries=-1)
