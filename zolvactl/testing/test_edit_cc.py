"""edit, replace and the consistency-check commands against the fake service."""
import json
import signal
import termios

import pytest

from harness import TOOL
from pty_driver import PtyProgram


def has(request, **fields):
    return {k: request.get(k) for k in fields} == fields


def test_edit_physical_drives_partly_failed(tool):
    fake = tool.service({"replies": {
        "DriveGroupListID": {"reply": {"dg_ids": [0, 1]}},
        "PhysicalDriveEdit": [{"reply": {}}, {"status": {"code": 9, "message": "Unknown value: x"}},
                              {"reply": {}}]}})
    r = tool.run("edit", "pd", "0-2", "marker", "offline", service=fake)
    assert r.returncode == 233
    assert r.stderr.splitlines() == [
        "Edit physical drive failed: Failed to edit some PDs.",
        "Edit physical drive PD0 successfully.", "Edit physical drive PD2 successfully.",
        "Edit physical drive PD1 failed: Unknown value: x"]
    r = tool.run("edit", "pd", "3", "hotspare", "0-1", service=fake)
    assert r.returncode == 0
    r = tool.run("edit", "pd", "3", "hotspare", "global", "extra", service=fake)
    assert r.returncode == 0
    r = tool.run("edit", "pd", "3", "hotspare", "2", service=fake)
    assert r.returncode == 3
    assert r.stderr.startswith("Edit physical drive failed: Invalid hotspare value: 2 "
                               "(Expects: [none global 0 1])")
    edits = [c["request"] for c in fake.requests() if c["method"] == "PhysicalDriveEdit"]
    assert [(e["pd_id"], e["attr"], e["val"]) for e in edits] == [
        (0, "marker", "offline"), (1, "marker", "offline"), (2, "marker", "offline"),
        (3, "hotspare", "0,1"), (3, "hotspare", "global")]


def test_edit_drive_group_config_and_replace(tool):
    fake = tool.service({"replies": {"DriveGroupEdit": {"reply": {}}, "ConfigEdit": {"reply": {}},
                                     "PhysicalDriveReplace": [
                                         {"reply": {}},
                                         {"status": {"code": 9, "message": "PD0 is not failed"}}]}})
    keys = tool.tmp / "keys.txt"
    keys.write_text("nqn.a:1, pass word\r\n\n naa.5 ,k2\n")
    runs = [(["edit", "dg", "0", "rebuild_speed", "high"], 0),
            (["edit", "dg", "0", "rescue_mode", "off"], 3),
            (["edit", "config", "led", "x"], 5),
            (["edit", "config", "sed", "file", str(keys)], 0),
            (["replace", "pd", "0", "/dev/nvme1"], 0),
            (["replace", "pd", "-1", "nqn.new"], 9),
            (["replace", "pd", "0", "\\\\?\\scsi#disk&ven_nvme"], 3),
            (["replace", "pd", "0", "nqn.a", "nqn.b"], 3)]
    for args, code in runs:
        r = tool.run(*args, service=fake)
        assert r.returncode == code, (args, r.stderr)
    assert r.stderr.startswith("Replace physical drive failed: Requires exactly 2 argument(s)\n")
    bad = tool.tmp / "bad.txt"
    bad.write_text("nqn.a:1,secret,more\n")
    r = tool.run("edit", "config", "sed", "file", str(bad), service=fake)
    assert r.returncode == 3 and "secret" not in r.stderr + r.stdout
    assert r.stderr.startswith(f"Edit config failed: Invalid format in file {bad}, line 1: {bad}")
    reqs = {c["method"]: c["request"] for c in fake.requests()}
    assert has(reqs["DriveGroupEdit"], dg_id=0, attr="rebuild_speed", val="high")
    assert reqs["ConfigEdit"]["sed_conf"]["key_map"] == {
        "nqn.a:1": {"range_key": {"0": "pass word"}}, "naa.5": {"range_key": {"0": "k2"}}}
    assert [(c["request"]["old_pd"], c["request"]["new_dev_id"]) for c in fake.requests()
            if c["method"] == "PhysicalDriveReplace"] == [(0, "/dev/nvme1"), (-1, "nqn.new")]


def test_edit_config_sed_key_is_read_hidden(tool):
    fake = tool.service({"replies": {"ConfigEdit": {"reply": {}}}})
    with PtyProgram([TOOL, "edit", "config", "sed", "nqn.k:1", "--daemon-port", str(fake.port)],
                    env=tool.env) as p:
        p.expect("Enter Key: ")
        p.send("top secret\r")
        assert p.wait() == 0
        assert "top secret" not in p.output
        assert "Edit config successfully." in p.output
    req = [c["request"] for c in fake.requests() if c["method"] == "ConfigEdit"][0]
    assert req["sed_conf"]["key_map"] == {"nqn.k:1": {"range_key": {"0": "top secret"}}}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_at_the_key_prompt_gives_the_echo_back(tool, sig):
    fake = tool.service({"replies": {"ConfigEdit": {"reply": {}}}})
    with PtyProgram([TOOL, "edit", "config", "sed", "nqn.k:1", "--daemon-port", str(fake.port)],
                    env=tool.env) as p:
        echo = p.local_modes() & termios.ECHO
        assert echo
        p.expect("Enter Key: ")
        assert not p.local_modes() & termios.ECHO  # the key is read hidden
        p.proc.send_signal(sig)
        assert p.wait() == -sig  # ended by the signal, as without the prompt
        assert p.local_modes() & termios.ECHO == echo
    assert [c for c in fake.requests() if c["method"] == "ConfigEdit"] == []


def test_consistency_check_commands(tool):
    fake = tool.service({"replies": {
        "CCSetScheduleMode": {"reply": {}}, "CCSetPolicy": {"reply": {}},
        "CCSetExcludedDGs": {"reply": {}}, "CCStartManualTask": {"reply": {}},
        "CCStopCurrentTask": {"status": {"code": 9,
                                         "message": "Failed to stop current CC: No running CC task."}}}})
    runs = [(["set", "cc", "schedule_mode", "daily", "2022/05/05", "12"], 0),
            (["set", "cc", "policy", "auto_fix"], 0),
            (["set", "cc", "excluded_dgs", "0-1", "3"], 0),
            (["set", "cc", "excluded_dgs", "none"], 0),
            (["set", "cc", "excluded_dgs", "4"], 2),
            (["set", "cc", "policy", "fix"], 3),
            (["set", "cc", "other", "x"], 3),
            (["start", "cc", "manual_task"], 0),
            (["start", "cc", "manual_task", "-p", "stop_on_error", "2", "3"], 0),
            (["start", "cc", "manual_task", "-p", "fix"], 3),
            (["stop", "cc", "manual_task"], 3),
            (["stop", "cc", "current_task"], 9)]
    for args, code in runs:
        r = tool.run(*args, service=fake)
        assert r.returncode == code, (args, r.stderr)
    assert r.stderr == "Stop consistency check failed: Failed to stop current CC: No running CC task.\n"
    reqs = [(c["method"], c["request"]) for c in fake.requests() if c["method"] != "Ping"]
    assert reqs[0] == ("CCSetScheduleMode", {"mode": "CCS_DAILY", "base_epoch": "1651752000"})
    assert reqs[1] == ("CCSetPolicy", {"policy": "CCP_AUTO_FIX"})
    assert reqs[2] == ("CCSetExcludedDGs", {"dg_ids": [0, 1, 3]})
    assert reqs[3] == ("CCSetExcludedDGs", {"dg_ids": []})
    assert reqs[4] == ("CCStartManualTask", {"dg_ids": [], "policy": "CCP_NONE"})
    assert reqs[5] == ("CCStartManualTask", {"dg_ids": [2, 3], "policy": "CCP_STOP_ON_ERROR"})
    assert [m for m, _ in reqs[6:]] == ["CCStopCurrentTask"]
