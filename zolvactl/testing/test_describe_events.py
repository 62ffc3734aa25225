"""describe and list event against the fake service."""
import json

import pytest
import yaml


def label(name, value=""):
    return f"{name:<20}{value}"


def test_describe_drive_group_virtual_and_physical_drive(tool):
    fake = tool.service({"replies": {
        "DriveGroupDescribe": {"reply": {"drive_group": {
            "dg_id": 0, "mode": "DGM_RAID5", "state": "DGS_OPTIMAL", "pd_ids": [0, 1, 2],
            "vd_num": 1, "block_num": 250, "free_block_num": 0, "used_block_num": 250,
            "attrs": {"rebuild_speed": "high"}, "is_rescue_mode_enabled": True}}},
        "VirtualDriveDescribe": {"reply": {"virtual_drive": {
            "dg_id": 0, "vd_id": 1, "model": "ZOLVA VD", "nqn": "nqn.v", "block_num": 1,
            "state": "DGS_OPTIMAL"}}},
        "PhysicalDriveDescribe": {"reply": {"physical_drive": {
            "pd_id": 2, "dg_id": 0, "slot_id": 5, "guid": "nqn.p", "model": "Disk  ",
            "sector_num": 2, "state": "PDS_ONLINE", "numa_node": -1,
            "smart_log": {"temperature": 40, "power_cycles_high": 1}}}}}})
    r = tool.run("describe", "dg", "0", service=fake)
    assert r.returncode == 0 and r.stderr == "Describe drive group successfully.\n"
    assert r.stdout.splitlines() == [
        label("DG ID:", 0), label("Mode:", "RAID5 (Rescue)"),
        label("Capacity:", "1.0 MB (1024000 B)"), label("Free Space:", "0 B"),
        label("Used Space:", "1.0 MB (1024000 B)"), label("State:", "OPTIMAL"),
        label("PD IDs:", "[0 1 2]"), label("Number of VDs:", 1), label("Attributes:"),
        " " * 20 + "rebuild_speed = high"]
    r = tool.run("describe", "vd", "0", "1", service=fake)
    assert r.stdout.splitlines()[4:] == [label("DevicePath:"), label("Size:", "4.1 kB (4096 B)"),
                                         label("State:", "OPTIMAL"), label("Description:"),
                                         label("Exported:", "[]")]
    r = tool.run("describe", "pd", "2", service=fake)
    lines = r.stdout.splitlines()
    assert lines[:11] == [label("PD ID:", 2), label("DG ID:", 0), label("Slot ID:", 5),
                          label("GUID:", "nqn.p"), label("Model:", "Disk"),
                          label("Capacity:", "1.0 kB"), label("State:", "ONLINE"),
                          label("Device Path:"), label("Numa Node:", "N/A"), label("Attributes:"),
                          label("SMART Log:")]
    assert len(lines) == 33
    assert lines[12] == " " * 20 + f"{'Composite Temperature':<40} : {'40°C (313 Kelvin)':<30}"
    assert "18446744073709551616" in lines[22]
    for sub, args in [("dg", ["0"]), ("vd", ["0", "1"]), ("pd", ["2"])]:
        doc = json.loads(tool.run("describe", sub, *args, "--format", "json", service=fake).stdout)
        assert doc["ErrorCode"] == 0, sub
    assert doc["Result"]["GUID"] == "nqn.p" and len(doc["Result"]["SMARTLog"]) == 22
    assert doc["Result"]["SMARTLog"][1] == {"Key": "Composite Temperature",
                                            "Value": "40°C (313 Kelvin)"}
    assert [c["request"] for c in fake.requests() if c["method"] == "PhysicalDriveDescribe"][0] == \
        {"pd_id": 2}
    # A drive of no group: "N/A" as the listing shows it; the JSON keeps the number.
    free = tool.service({"replies": {"PhysicalDriveDescribe": {"reply": {"physical_drive": {
        "pd_id": 3, "dg_id": -1, "slot_id": -1, "guid": "nqn.f", "state": "PDS_UNCONFIGURED_GOOD"}}}}})
    r = tool.run("describe", "pd", "3", service=free)
    assert r.stdout.splitlines()[:3] == [label("PD ID:", 3), label("DG ID:", "N/A"),
                                         label("Slot ID:", -1)], r.stdout
    doc = json.loads(tool.run("describe", "pd", "3", "--format", "json", service=free).stdout)
    assert doc["Result"]["DgId"] == -1


def test_describe_refusals_and_imported_objects(tool, service):
    cases = [(["describe", "dg", "8"], 3, "Describe drive group failed: Specified DG ID incorrect format: "),
             (["describe", "dg", "7"], 2, "Describe drive group DG7 failed: DG7 does not exist"),
             (["describe", "vd", "4", "0"], 5, "Describe virtual drive failed: DG4 does not exist"),
             (["describe", "pd", "32"], 2, "Describe physical drive PD32 failed: PD32 does not exist"),
             (["describe", "pd", "4294967296"], 3, "Describe physical drive failed: Specified PD ID"),
             (["describe", "config", "LED"], 5, "Describe config failed: Unknown config: LED"),
             (["describe", "config"], 3, "Describe config failed: Requires at least 1 argument(s)")]
    for args, code, line in cases:
        r = tool.run(*args, service=service)
        assert (r.returncode, r.stderr[:len(line)]) == (code, line), (args, r.stderr)
    r = tool.run("describe", "pd", "32", "--format", "json", service=service)
    assert json.loads(r.stdout) == {"ErrorCode": 2, "ErrorMessage": "PD32 does not exist",
                                    "Result": None}


def test_describe_config_and_consistency_check(tool):
    fake = tool.service({"replies": {
        "ConfigDescribe": [{"reply": {"sed_reply": {"guids": ["nqn.a", "nqn.b"]}}},
                           {"reply": {}},
                           {"reply": {"led_conf": {"vendor": "Dell Inc.", "led_bdf": [1572864],
                                                   "led_domain": [0]}}}],
        "CCDescribe": {"reply": {"schedule_mode": "CCS_DAILY", "schedule_base_epoch": "1651752000",
                                 "excluded_dgs": [1, 3], "cc_policy": "CCP_AUTO_FIX",
                                 "cur_task": {"running": True, "sub_tasks": [
                                     {"dg_id": 0, "started_epoch": "10", "end_epoch": "20"},
                                     {"dg_id": 1, "started_epoch": "10", "cur_pos": "1",
                                      "end_pos": "3"},
                                     {"dg_id": 2}, {"dg_id": 3, "aborted": True}]}}}}})
    r = tool.run("describe", "config", "sed", service=fake)
    assert r.stdout == "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a\n    nqn.b\n"
    r = tool.run("describe", "config", "sed", "--format", "json", service=fake)
    assert json.loads(r.stdout)["Result"] == {}
    r = tool.run("describe", "config", "led", service=fake)
    assert r.stdout == ""
    assert r.stderr.startswith("Describe config successfully.\nauto_import: false\nvendor: Dell Inc.\n")
    assert 'led_bdf:\n  - "0x0000180000"\n' in r.stderr and r.stderr.endswith("\n\n")
    # The document reads back with the same texts, by a YAML 1.1 reader too (on/off keys).
    doc = yaml.safe_load(r.stderr.split("\n", 1)[1])
    assert doc["led_bdf"] == ["0x0000180000"] and doc["vendor"] == "Dell Inc."
    assert [list(doc["led_state"][led]) for led in ("pwr", "attn")] == [["off", "on", "blink"]] * 2
    assert all(isinstance(k, str) for k in doc["led_state"]["pwr"])
    r = tool.run("describe", "cc", service=fake)
    assert r.stdout.splitlines() == [
        label("Schedule Mode:", "daily"), label("Schedule Base:", "2022-05-05 12:00:00 +0000 UTC"),
        label("Excluded DGs:", "[1 3]"), label("Policy:", "auto_fix"), label("Next Schedule:"),
        label("Current Task:", "4 DG(s)"),
        label("", "-DG0: Completed"), label("", "\tStart Time: 1970-01-01 00:00:10 +0000 UTC"),
        label("", "\tEnd Time: 1970-01-01 00:00:20 +0000 UTC"),
        label("", "-DG1: Checking (progress: 33.33%)"),
        label("", "\tStart Time: 1970-01-01 00:00:10 +0000 UTC"), label("", "\tEnd Time: "),
        label("", "-DG2: Pending"), label("", "\tStart Time: "), label("", "\tEnd Time: "),
        label("", "-DG3: Aborted"), label("", "\tStart Time: "), label("", "\tEnd Time: ")]
    doc = json.loads(tool.run("describe", "cc", "--format", "json", service=fake).stdout)
    assert doc["Result"]["CurrentTask"]["SubTasks"][1]["EndPos"] == 3


L10N = {"20009": {"code": 20009, "severity": "info",
                  "messages": {"1": "DG${dg_id} was created"}}}


def test_list_events(tool):
    events = [{"id": "2", "epoch": "1698796800", "severity": "EVS_WARN", "message_version": "1",
               "event_type": "20009", "event_keys": {"dg_id": "0"}},
              {"id": "1", "epoch": "1698796800", "severity": "EVS_INFO",
               "event_type": "0", "event_keys": {"detail": "own text"}},
              {"id": "3", "epoch": "1698796700", "severity": "EVS_FATAL", "message_version": "9",
               "event_type": "20009"}]
    fake = tool.service({"replies": {"EventList": {"reply": {"event_list": events}}}})
    r = tool.run("list", "ev", service=fake)
    assert r.returncode != 0 and r.stderr.startswith("Get Event List failed: ")
    l10n = tool.install / "l10n"
    l10n.mkdir(exist_ok=True)
    (l10n / "en-us.json").write_text(json.dumps(L10N))
    r = tool.run("list", "ev", "-s", "WARN", "--start-time=2023-11-01 00:00:00", service=fake)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "[2023-10-31 23:58:20 +0000 UTC][FATAL] "
    assert lines[1:] == ["[2023-11-01 00:00:00 +0000 UTC][INFO] own text",
                         "[2023-11-01 00:00:00 +0000 UTC][WARNING] DG0 was created"]
    out = tool.tmp / "events.json"
    out.write_text("old content that is longer than the new one" * 100)
    r = tool.run("list", "ev", "-o", str(out), "--format", "json", service=fake)
    assert r.stdout == "" and r.stderr == "List event successfully.\n"
    doc = json.loads(out.read_text())
    assert [e["Id"] for e in doc["Result"]] == [3, 1, 2]
    assert list(doc["Result"][0]) == ["Id", "Epoch", "Severity", "MessageVersion", "EventType",
                                      "Message"]
    for args, line in [(["-s", "error"], "List event failed: Unknown severity: error"),
                       (["--start-time=2023-11-01"],
                        'List event failed: Parsing datetime "2023-11-01" as '
                        '"yyyy-MM-dd hh:mm:ss" failed')]:
        r = tool.run("list", "ev", *args, service=fake)
        assert r.returncode == 3 and r.stderr.startswith(line + "\n"), r.stderr
    reqs = [c["request"] for c in fake.requests() if c["method"] == "EventList"]
    assert reqs[0]["severity"] == "EVS_WARN" and reqs[0]["starttime"] == "1698796800"
    span = int(reqs[1]["endtime"]) - int(reqs[1]["starttime"])
    assert span in (365 * 86400, 366 * 86400)


@pytest.mark.parametrize("damage", ["{not json", "[1, 2]", '{"1": 5}'])
def test_list_events_with_a_damaged_localisation_file_still_lists(tool, damage):
    events = [{"id": "1", "epoch": "1698796800", "severity": "EVS_WARN", "event_type": "0",
               "event_keys": {"detail": "The localisation file is damaged and not used"}},
              {"id": "2", "epoch": "1698796800", "severity": "EVS_INFO", "message_version": "1",
               "event_type": "20009", "event_keys": {"dg_id": "0"}}]
    fake = tool.service({"replies": {"EventList": {"reply": {"event_list": events}}}})
    l10n = tool.install / "l10n"
    l10n.mkdir(exist_ok=True)
    (l10n / "en-us.json").write_text(damage)
    r = tool.run("list", "ev", service=fake)
    assert r.returncode == 0, r.stderr
    warning, result = r.stderr.splitlines()
    assert warning.startswith("Warning: decode ") and warning.endswith(
        "; the events are listed without their texts"), warning
    assert result == "List event successfully."
    assert r.stdout.splitlines() == [
        "[2023-11-01 00:00:00 +0000 UTC][WARNING] The localisation file is damaged and not used",
        "[2023-11-01 00:00:00 +0000 UTC][INFO] "]
