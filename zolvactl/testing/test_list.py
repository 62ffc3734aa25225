"""The listings against the fake service: requests, tables, JSON, errors."""
import json

PDS = [
    {"pd_id": 1, "dg_id": -1, "guid": "nqn.2023-06.com.example:disk-b  ", "model": "Disk B  ", "sector_num": 2000000,
     "state": "PDS_UNCONFIGURED_GOOD", "slot_id": -1, "numa_node": -1, "devpath": "/dev/b"},
    {"pd_id": 0, "dg_id": 0, "guid": "nqn.2023-06.com.example:disk-a", "model": "Disk A", "sector_num": 1953125000,
     "state": "PDS_REBUILD", "dg_state": "DGS_RECOVERY", "rebuild_cur_pos": 45,
     "rebuild_end_pos": 100, "rebuilding_dg_id": 0, "slot_id": 3, "numa_node": 1,
     "is_locating": True},
    {"pd_id": 2, "dg_id": -1, "guid": "nqn.spare", "model": "Spare", "sector_num": 2000000,
     "state": "PDS_HOTSPARE", "slot_id": -1, "numa_node": 0},
]
DGS = [{"dg_id": 1, "mode": "DGM_RAID5", "state": "DGS_RECOVERY", "vd_num": 2, "block_num": 244140625,
        "free_block_num": 3, "used_block_num": 0, "rebuilding_dg_id": 1},
       {"dg_id": 0, "mode": "DGM_RAID1", "state": "DGS_INIT", "sync_cur_pos": 1, "sync_end_pos": 8,
        "rebuilding_dg_id": -1}]
VDS = [{"dg_id": 0, "vd_id": 1, "block_num": 2500, "dev_path": "\\\\.\\PhysicalDrive3",
        "state": "DGS_PARTIALLY_DEGRADED", "exported": True}]
NVMES = [{"dev_path": "/dev/nvme1", "model": "M2 ", "nqn": "nqn.two ", "nsid": 1,
          "capacity": 1500000, "numa_node": 0},
         {"dev_path": "/dev/nvme0", "model": "M1", "nqn": "nqn.one", "nsid": 1,
          "capacity": 1000, "numa_node": -1},
         {"dev_path": "/dev/nvme9", "nqn": "nqn.bound", "binded": True}]


def script():
    return {"replies": {"PhysicalDriveList": {"reply": {"physical_drives": PDS}},
                        "DriveGroupList": {"reply": {"drive_groups": DGS}},
                        "VirtualDriveList": {"reply": {"virtual_drives": VDS}},
                        "NVMeDriveList": {"reply": {"nvme_drives": NVMES}}}}


def rows(stdout):
    """Table cells of the body rows, by row."""
    return [[c.strip() for c in line.split("│")[1:-1]] for line in stdout.splitlines()
            if line.startswith("│") and "─" not in line][1:]


def test_list_tables_and_requests(tool):
    fake = tool.service(script())
    r = tool.run("list", "pd", service=fake)
    assert r.returncode == 0 and r.stderr == "List physical drive successfully.\n"
    assert rows(r.stdout) == [
        ["0", "0", "", "nqn.2023-06.com.example:disk-a", "Disk A", "1.0 TB", "3", "1", "REBUILD (45.00% in-progress)"],
        ["1", "N/A", "/dev/b", "nqn.2023-06.com.example:disk-b", "Disk B", "1.0 GB", "N/A", "N/A", "UNCONFIGURED_GOOD"],
        ["2", "N/A", "", "nqn.spare", "Spare", "1.0 GB", "N/A", "0", "HOTSPARE"]]
    # Free drives are those a new group may take: a hot spare is not one of them.
    r = tool.run("list", "pd", "--free", service=fake)
    assert [row[0] for row in rows(r.stdout)] == ["0", "1"], r.stdout
    r = tool.run("list", "pd", "--locating", "-n", "1", service=fake)
    assert [row[0] for row in rows(r.stdout)] == ["0"]
    r = tool.run("list", "dg", service=fake)
    assert rows(r.stdout) == [["0", "RAID1", "0", "0 B", "0 B", "0 B", "INIT (12.50% pending)"],
                              ["1", "RAID5", "2", "1.0 TB", "12 kB", "0 B",
                               "RECOVERY (in-progress)"]]
    r = tool.run("list", "vd", "--dg-id=0", "--vd-id=0-2,5", service=fake)
    assert rows(r.stdout) == [["1", "0", "10 MB", "\\\\.\\PhysicalDrive3", "PARTIALLY_DEGRADED",
                               "Yes"]]
    r = tool.run("list", "nd", service=fake)
    assert [row[:5] for row in rows(r.stdout)] == [
        ["/dev/nvme0", "M1", "nqn.one", "1", "1.0 kB"], ["/dev/nvme1", "M2", "nqn.two", "1", "1.5 MB"]]
    assert rows(r.stdout)[0][5] == "N/A"
    calls = fake.requests()
    assert [c["method"] for c in calls if c["method"] != "Ping"] == [
        "PhysicalDriveList", "PhysicalDriveList", "PhysicalDriveList", "DriveGroupList",
        "VirtualDriveList", "NVMeDriveList"]
    assert calls[1]["request"] == {"dg_id": -1, "all": True, "free": False}
    pd_lists = [c["request"] for c in calls if c["method"] == "PhysicalDriveList"]
    assert pd_lists[1] == {"dg_id": -1, "all": False, "free": True}
    vd = [c for c in calls if c["method"] == "VirtualDriveList"][0]["request"]
    assert vd == {"dg_ids": [0], "vd_ids": [0, 1, 2, 5], "all": False}


def test_list_json_and_empty_results(tool):
    fake = tool.service(script())
    for sub, keys in [("pd", ["PdId", "DgId", "Devpath", "Guid", "Model", "Capacity", "SlotId",
                              "State", "Progress", "Status", "Numa"]),
                      ("dg", ["DgId", "Mode", "VdNum", "Capacity", "Free", "Used", "State",
                              "Progress", "Status"]),
                      ("vd", ["VdId", "DgId", "Size", "DevPath", "State", "Exported"]),
                      ("nd", ["DevPath", "Model", "NQN", "Nsid", "Capacity", "Numa", "Address"])]:
        r = tool.run("list", sub, "--format", "json", service=fake)
        doc = json.loads(r.stdout)
        assert doc["ErrorCode"] == 0 and list(doc["Result"][0]) == keys, sub
    assert doc["Result"][0]["Capacity"] == 1000
    empty = tool.service({"replies": {"DriveGroupList": {"reply": {}}}})
    r = tool.run("list", "dg", service=empty)
    assert r.stderr == "List drive group successfully.\nNo DGs can be listed\n" and r.stdout == ""
    r = tool.run("list", "dg", "--format", "json", service=empty)
    assert json.loads(r.stdout)["Result"] == [] and "No DGs" not in r.stderr


def test_list_argument_errors_and_md_groups(tool):
    fake = tool.service({"replies": {"PhysicalDriveList": {"status": {"code": 5,
                                                                      "message": "DG2 not found"}}}})
    cases = [(["list", "pd", "--free", "--dg-id=1"], 3,
              "List physical drive failed: Cannot specify DG when listing free PDs"),
             (["list", "pd", "--dg-id=9"], 5, "List physical drive failed: DG9 not found"),
             (["list", "pd", "--dg-id=2"], 5, "List physical drive failed: DG2 not found"),
             (["list", "dg", "extra"], 3, "List drive group failed: Requires no argument"),
             (["list", "vd", "--vd-id=x"], 3,
              "List virtual drive failed: Specified VD ID in incorrect format: x"),
             # A range that names no id filters nothing out: refused, not "list everything".
             (["list", "vd", "--vd-id=3-1"], 3,
              "List virtual drive failed: Specified VD ID in incorrect format: no ids in 3-1"),
             (["list", "vd", "--dg-id=0", "--dg-id=1-0"], 3,
              "List virtual drive failed: Specified DG ID in incorrect format: no ids in 1-0"),
             (["list", "dg", "--dg-id=2-1"], 3,
              "List drive group failed: Specified DG ID in incorrect format: no ids in 2-1")]
    for args, code, line in cases:
        r = tool.run(*args, service=fake)
        assert (r.returncode, r.stderr.splitlines()[0]) == (code, line), args
    # --dg-id=5 alone never asks the service for drive groups
    r = tool.run("list", "dg", "--dg-id=5", service=fake)
    assert r.returncode == 0 and "DriveGroupList" not in [c["method"] for c in fake.requests()]
