"""End-to-end tests of the real zolvactl against the real zolva_server on a simulated machine.

One service on one machine serves the whole module; the tests run in file order and each
leaves the machine as the next one expects: PD0-PD6 managed, DG0 a RAID5 of PD0-PD2, the
last NVMe device left raw for the replacement. Reads that do not depend on each other run
side by side: a sanitizer build of the tool takes a second or more just to start.
"""

import json
import re
import struct
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from e2e_common import BIN, ctl, make_machine, simhost, start_server, stop_server, wait_until

NVME_COUNT = 8
NVME_SIZE = 256 << 20
USABLE = NVME_SIZE - (64 << 20)  # where each drive's configuration copy begins
JUNK = bytes([0xA5]) * 4096
INSTALL = Path("fs/C/Program Files/Quorvantine")
FAST = 1 << 20  # sectors per emulated GPU step: background work ends within a step
SLOW = 16


def installed_catalogue():
    """The localisation file the build makes from the service's built-in catalogue."""
    return (Path(BIN).parent / "share" / "l10n" / "en-us.json").read_text()


def read_at(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def write_at(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


class System:
    """The machine, its running service, and zolvactl calls against it."""

    def __init__(self, machine, server):
        self.machine = machine
        self.server = server
        self.pool = ThreadPoolExecutor(max_workers=6)

    def run(self, *args, rc=0):
        r = ctl(self.server.port, self.machine, *args, timeout=120)
        if r.returncode != rc:
            died = "" if self.server.proc.poll() is None else \
                f"\nzolva_server exited with {self.server.proc.returncode}:\n" + \
                self.server.output()[-6000:]
            raise AssertionError(f"zolvactl {' '.join(args)}: exit {r.returncode}, want {rc}\n"
                                 f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}{died}")
        return r

    def json(self, *args, rc=0):
        return json.loads(self.run(*args, "--format", "json", rc=rc).stdout)

    def result(self, *args):
        doc = self.json(*args)
        assert doc["ErrorCode"] == 0 and doc["ErrorMessage"] == "", doc
        return doc["Result"]

    def side_by_side(self, *calls):
        """Runs the calls (functions without arguments) at once; their results in order."""
        return [f.result() for f in [self.pool.submit(c) for c in calls]]

    def pds(self):
        return {p["PdId"]: p for p in self.result("list", "pd")}

    def dgs(self):
        return {g["DgId"]: g for g in self.result("list", "dg")}

    def event_codes(self):
        return [e["EventType"] for e in self.result("list", "event")]

    def cc_task(self):
        return self.result("describe", "cc")["CurrentTask"]

    def wait_until(self, what, probe, timeout=90):
        return wait_until(what, probe, timeout)


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    root = make_machine(tmp_path_factory.mktemp("ctl") / "simhost", nvme=NVME_COUNT,
                        nvme_size=NVME_SIZE)
    l10n = root / INSTALL / "l10n"
    l10n.mkdir(parents=True, exist_ok=True)
    (l10n / "en-us.json").write_text(installed_catalogue())
    # Old partition tables at both ends of every disk: a drive group must clear its members'.
    for image in (root / "images").glob("nvme*.img"):
        write_at(image, 0, JUNK)
        write_at(image, NVME_SIZE - 4096, JUNK)
    server = start_server(root)
    sys_ = System(root, server)
    yield sys_
    sys_.pool.shutdown()
    server = sys_.server  # a test may have restarted the service
    rc = stop_server(server)
    assert rc == 0, server.output()


@pytest.fixture(scope="module")
def names(system):
    """NQN -> simulated controller name, matched by PCI address while no drive is managed."""
    host = json.loads(simhost(system.machine, "show", "--json").stdout)["host"]
    by_addr = {c["address"].split(":", 1)[1]: c["name"] for c in host["nvme"]}
    drives = system.result("list", "nd")
    assert len(drives) == NVME_COUNT
    return {d["NQN"]: by_addr[d["Address"].split(":", 1)[1]] for d in drives}


@pytest.fixture(scope="module")
def nqns(names):
    return sorted(names)


def test_road_of_one_request(system, names, nqns):
    created = system.run("create", "pd", *nqns[:-1], "-q")
    assert created.stdout == ""  # quiet: no progress dots
    for i, nqn in enumerate(nqns[:-1]):
        assert f"Create physical drive PD{i} ({nqn}) successfully." in created.stderr
    # A device that is a drive already: the refusal names the drive.
    again = system.run("create", "pd", nqns[1], "-q", rc=233)
    assert (f"Create physical drive {nqns[1]} failed: Device {nqns[1]} has already been created "
            "as PD1\n") in again.stderr, again.stderr

    made = system.run("create", "drive_group", "RAID5", "0", "1", "2")
    assert "Create drive group DG0 successfully." in made.stderr
    assert set(made.stdout) <= {"."}  # only progress dots on standard output
    dg = system.wait_until("DG0 optimal",
                           lambda: (g := system.dgs().get(0)) and g["State"] == "OPTIMAL" and g)
    assert dg["Mode"] == "RAID5" and dg["VdNum"] == 0
    assert dg["Capacity"] == 2 * USABLE and dg["Free"] + dg["Used"] == dg["Capacity"]

    table, described, pds, events, listed = system.side_by_side(
        lambda: system.run("list", "dg").stdout,
        lambda: system.run("describe", "dg", "0").stdout.splitlines(),
        system.pds,
        lambda: system.result("list", "event"),
        lambda: system.run("list", "event").stdout)
    assert re.search(r"│ +0 │ RAID5 │ +0 │ 403 MB +│.*│ OPTIMAL +│", table), table
    for line in ("DG ID:              0", "Mode:               RAID5",
                 f"Capacity:           403 MB ({2 * USABLE} B)", "State:              OPTIMAL",
                 "PD IDs:             [0 1 2]", "Number of VDs:      0"):
        assert line in described, described
    assert [pds[i]["Guid"] for i in range(7)] == nqns[:-1]
    assert [(pds[i]["DgId"], pds[i]["State"]) for i in range(4)] == \
        [("0", "ONLINE")] * 3 + [("N/A", "UNCONFIGURED_GOOD")]
    assert all(p["Capacity"] == USABLE for p in pds.values())
    created_events = [e for e in events if e["EventType"] == 20009]
    assert len(created_events) == 1
    assert created_events[0]["Message"].endswith("Drive Group 0 has been successfully created.")
    assert sum(e["EventType"] == 10007 for e in events) == 7  # one per physical drive
    assert "[INFO] Drive Group 0 has been successfully created." in listed

    headers = []
    for pd_id in range(4):
        image = system.machine / "images" / f"{names[pds[pd_id]['Guid']]}.img"
        member = pd_id < 3
        for offset in (0, NVME_SIZE - 4096):  # primary and backup partition tables
            assert (read_at(image, offset, 4096) == bytes(4096)) == member, (pd_id, offset)
        header = read_at(image, USABLE, 4096)
        magic, legacy, version, _, uuid_lo, uuid_hi, length, crc, header_crc = \
            struct.unpack_from("<16sQQqQQIII", header)
        assert magic == b"ZolvaTech Magic\0" and legacy == 0 and version == 1, pd_id
        assert header_crc == zlib.crc32(header[:64])
        config = read_at(image, USABLE + 4096, length)
        assert 0 < length <= 2 << 20 and zlib.crc32(config) == crc
        headers.append((uuid_lo, uuid_hi))
    assert len(set(headers)) == 1  # one configuration, one UUID on every copy


def test_fifth_drive_group_is_refused_and_deletes_report_per_group(system):
    made = system.side_by_side(*[lambda i=i: system.run("create", "dg", "RAID0", str(i), "-q")
                                 for i in (3, 4, 5)])
    assert sorted(re.search(r"DG(\d) successfully", m.stderr).group(1) for m in made) == \
        ["1", "2", "3"]
    refused = system.run("create", "dg", "RAID0", "6", "-q", rc=8)
    assert "Create drive group failed: Only support four DGs currently" in refused.stderr

    system.run("create", "vd", "1")
    doc = system.json("delete", "dg", "1-3", rc=233)
    assert doc["ErrorCode"] == 1001 and doc["ErrorMessage"] == "Failed to delete some DGs."
    assert doc["Result"] == {"SuccessfulDgIds": [2, 3], "FailedDgIds": [
        {"Id": 1, "ErrorCode": 9, "ErrorMessage": "DG1 still has 1VD(s)"}]}

    system.run("delete", "vd", "1", "0")
    gone = system.run("delete", "dg", "1")
    assert "Delete drive group DG1 successfully." in gone.stderr
    dgs, pds, codes = system.side_by_side(system.dgs, system.pds, system.event_codes)
    assert sorted(dgs) == [0]
    assert [pds[i]["State"] for i in (3, 4, 5, 6)] == ["UNCONFIGURED_GOOD"] * 4
    assert codes.count(20009) == 4 and codes.count(20010) == 3


def test_virtual_drives_created_described_and_deleted_last_first(system):
    free = system.dgs()[0]["Free"]
    # RAID5 of three: two data members, so a size rounds up to a multiple of 8 KiB.
    small = system.run("create", "vd", "0", "12KiB")
    assert "Create virtual drive DG0/VD0 successfully." in small.stderr
    system.server.wait_for("Align VD size from 12288 bytes to 16384 bytes")
    system.run("create", "vd", "0")
    full = system.run("create", "vd", "0", "1GB", rc=8)
    assert "DG0: No enough size, free = 0, need = 1000000000" in full.stderr

    text, vd1, vds, dg = system.side_by_side(
        lambda: system.run("describe", "vd", "0", "0").stdout.splitlines(),
        lambda: system.result("describe", "vd", "0", "1"),
        lambda: system.result("list", "vd"),
        lambda: system.dgs()[0])
    for line in ("DG ID:              0", "VD ID:              0",
                 "Size:               16 kB (16384 B)", "State:              OPTIMAL",
                 "Exported:           []"):
        assert line in text, text
    assert (vd1["DgId"], vd1["VdId"], vd1["Size"]) == (0, 1, free - 16384)
    assert vd1["NQN"].startswith("nqn.") and vd1["Exported"] == []
    assert [(v["DgId"], v["VdId"], v["Size"]) for v in vds] == \
        [(0, 0, 16384), (0, 1, free - 16384)]
    assert dg["VdNum"] == 2 and dg["Free"] == 0

    # Only the last virtual drive of a group can go: the tool deletes the highest id first.
    gone = system.run("delete", "vd", "0", "0-1")
    assert "Delete virtual drive DG0/VD0 successfully." in gone.stderr
    assert "Delete virtual drive DG0/VD1 successfully." in gone.stderr
    vds, dg, codes, missing = system.side_by_side(
        lambda: system.result("list", "vd"), lambda: system.dgs()[0], system.event_codes,
        lambda: system.run("describe", "vd", "0", "0", rc=5))
    assert vds == [] and dg["Free"] == free and dg["VdNum"] == 0
    assert "DG0/VD0 not found" in missing.stderr
    assert codes.count(30002) == 3 and codes.count(30003) == 3


def test_consistency_check_scheduled_followed_and_stopped(system):
    system.side_by_side(
        lambda: system.run("set", "cc", "schedule_mode", "daily", "2030/01/02", "3"),
        lambda: system.run("set", "cc", "policy", "auto_fix"),
        lambda: system.run("set", "cc", "excluded_dgs", "2", "3"))
    base = int(time.mktime((2030, 1, 2, 3, 0, 0, 0, 0, -1)))
    described, text = system.side_by_side(
        lambda: system.result("describe", "cc"),
        lambda: system.run("describe", "cc").stdout.splitlines())
    assert described["ScheduleMode"] == "daily" and described["ScheduleBaseTime"] == base
    assert described["Policy"] == "auto_fix" and described["ExcludedDgs"] == [2, 3]
    assert described["NextScheduleTime"] >= base
    when = time.strftime("%Y-%m-%d %H:%M:%S %z %Z", time.localtime(base))
    assert text[:4] == ["Schedule Mode:      daily", "Schedule Base:      " + when,
                        "Excluded DGs:       [2 3]", "Policy:             auto_fix"], text

    simhost(system.machine, "gpu", "rate", str(SLOW))
    system.run("start", "cc", "manual_task", "0")
    busy, text = system.side_by_side(
        lambda: system.run("start", "cc", "manual_task", rc=6),
        lambda: system.wait_until("check progress", lambda: re.search(
            r"-DG0: Checking \(progress: (?!0\.00)\d+\.\d\d%\)",
            system.run("describe", "cc").stdout)))
    assert "Another CC task is running." in busy.stderr

    simhost(system.machine, "gpu", "rate", str(FAST))
    done = system.wait_until("check end", lambda: (t := system.cc_task()) and not t["Running"] and t)
    assert [s["DgId"] for s in done["SubTasks"]] == [0]
    sub = done["SubTasks"][0]
    assert sub["CurPos"] == sub["EndPos"] > 0 and not sub["Aborted"]
    assert sub["EndEpoch"] >= sub["StartedEpoch"] > 0

    simhost(system.machine, "gpu", "rate", str(SLOW))
    system.run("start", "cc", "manual_task", "0", "-p", "stop_on_error")
    assert system.cc_task()["Running"]
    system.run("stop", "cc", "current_task")
    stopped, again, codes = system.side_by_side(
        system.cc_task, lambda: system.run("stop", "cc", "current_task", rc=5),
        system.event_codes)
    assert not stopped["Running"] and stopped["SubTasks"] == [] and stopped["Policy"] == 1
    assert "Failed to stop current CC: No running CC task." in again.stderr
    # started (20027) twice, completed (20030) once, aborted by hand (20011) once
    assert (codes.count(20027), codes.count(20030), codes.count(20011)) == (2, 1, 1)
    simhost(system.machine, "gpu", "rate", str(FAST))
    system.run("set", "cc", "schedule_mode", "off")


def test_failed_drive_is_replaced_and_rebuilt(system, names, nqns):
    spare = nqns[-1]  # never made a physical drive
    old = nqns[1]
    refused = system.run("replace", "pd", "1", spare, rc=9)
    assert "PD1 not in FAILED|OFFLINE|MISSING state" in refused.stderr

    simhost(system.machine, "gpu", "rate", str(FAST))  # the rebuild ends within a step
    state = json.loads((system.machine / "state.json").read_text())
    instance = state["nvme_bindings"][names[old]]["instance"]
    simhost(system.machine, "gpu", "fail-drive", str(instance))
    system.wait_until("PD1 failed", lambda: system.pds()[1]["State"] == "FAILED")
    assert system.dgs()[0]["State"] == "DEGRADED"

    replaced = system.run("replace", "pd", "1", spare)
    assert "Replace physical drive successfully." in replaced.stderr
    system.wait_until("DG0 rebuilt", lambda: system.dgs()[0]["State"] == "OPTIMAL")
    pds, dg, events = system.side_by_side(
        system.pds, lambda: system.result("describe", "dg", "0"),
        lambda: system.result("list", "event"))
    assert (pds[1]["Guid"], pds[1]["State"], pds[1]["DgId"]) == (spare, "ONLINE", "0")
    assert old not in {p["Guid"] for p in pds.values()}
    assert dg["PdIds"] == [0, 1, 2] and dg["State"] == "OPTIMAL"
    messages = [e["Message"] for e in events]
    for want in ("Physical Drive 1 state has transitioned from online to failed.",
                 "Drive Group 0 state has transitioned from optimal to degraded.",
                 "Physical Drive 1 state has transitioned from unconfigured good to rebuild.",
                 "Physical Drive 1 state has transitioned from rebuild to online.",
                 "Drive Group 0 state has transitioned from recovery to optimal."):
        assert any(m.endswith(want) for m in messages), want


def test_restart_resumes_drives_groups_and_virtual_drives(system):
    system.run("create", "vd", "0", "1MiB")
    views = [("list", "pd"), ("list", "dg"), ("list", "vd"), ("describe", "cc")]

    def snapshot():
        return system.side_by_side(*[lambda a=a: system.result(*a) for a in views],
                                   lambda: system.result("list", "event"))

    *before, events = snapshot()
    assert system.server.stop() == 0, system.server.output()
    system.server = start_server(system.machine)
    deadline = time.time() + 60
    while True:  # the drives are set up again once the service listens
        *now, now_events = snapshot()
        if now == before or time.time() > deadline:
            break
        time.sleep(0.2)
    assert now == before
    assert now_events[:len(events)] == events  # the event store kept every event


# Every listing and description in JSON: the envelope alone on standard output, the result
# line on standard error. Each row: arguments, a check of "Result".
JSON_CASES = [
    # Only the drive that the replacement gave back to the system is left unmanaged.
    (("list", "nd"), lambda r: len(r) == 1 and r[0]["NQN"].startswith("nqn.")),
    (("list", "pd"), lambda r: [p["PdId"] for p in r] == list(range(7))
     and {"Guid", "Capacity", "State", "Numa"} <= set(r[0])),
    (("list", "dg"), lambda r: [(g["DgId"], g["Mode"]) for g in r] == [(0, "RAID5")]),
    (("list", "vd"), lambda r: [(v["DgId"], v["VdId"]) for v in r] == [(0, 0)]),
    (("list", "event"), lambda r: len(r) > 20 and all(
        {"Id", "Epoch", "Severity", "EventType", "Message"} <= set(e) for e in r)),
    (("describe", "dg", "0"), lambda r: r["PdIds"] == [0, 1, 2] and r["NumOfVds"] == 1
     and "rebuild_speed" in r["Attrs"]),
    (("describe", "vd", "0", "0"), lambda r: r["VdId"] == 0 and r["Size"] == 1 << 20),
    (("describe", "pd", "0"), lambda r: r["PdId"] == 0 and r["Capacity"] == USABLE
     and len(r["SMARTLog"]) == 22 and r["SMARTLog"][0]["Key"] == "Critical Warning"),
    (("describe", "config", "led"), lambda r: r["Vendor"] != "" and isinstance(r["LedBdf"], list)),
    (("describe", "config", "sed"), lambda r: r == {}),
    (("describe", "cc"), lambda r: r["ScheduleMode"] == "off" and r["NextScheduleTime"] == 0
     and not r["CurrentTask"]["Running"]),
]


@pytest.fixture(scope="module")
def json_runs(system):
    """Every case of JSON_CASES, run at once."""
    runs = system.side_by_side(*[lambda a=a: system.run(*a, "--format", "json")
                                 for a, _ in JSON_CASES])
    return dict(zip([a for a, _ in JSON_CASES], runs))


@pytest.mark.parametrize("args,check", JSON_CASES, ids=[" ".join(a) for a, _ in JSON_CASES])
def test_json_output_of_lists_and_descriptions(json_runs, args, check):
    r = json_runs[args]
    doc = json.loads(r.stdout)
    assert set(doc) == {"ErrorCode", "ErrorMessage", "Result"}
    assert doc["ErrorCode"] == 0 and doc["ErrorMessage"] == ""
    assert check(doc["Result"]), doc["Result"]
    assert "successfully." in r.stderr


def test_edits_keys_and_event_deletion(system, tmp_path):
    guid = system.pds()[6]["Guid"]
    keys = tmp_path / "keys.txt"
    keys.write_text(f"{guid} , Key With Blanks\r\n\r\n")
    _, _, edited = system.side_by_side(
        lambda: system.run("edit", "dg", "0", "rebuild_speed", "low"),
        lambda: system.run("edit", "pd", "6", "hotspare", "0"),
        lambda: system.run("edit", "config", "sed", "file", str(keys)))
    # PD6 is no self-encrypting drive: the key is stored, and the tool says it unlocks nothing.
    assert (f"Warning: {guid} (PD6) is not a self-encrypting drive: its key is stored but has "
            "nothing to unlock") in edited.stderr, edited.stderr
    assert "Edit config successfully." in edited.stderr
    dg, pd6, sed = system.side_by_side(
        lambda: system.result("describe", "dg", "0"),
        lambda: system.result("describe", "pd", "6"),
        lambda: system.result("describe", "config", "sed"))
    assert dg["Attrs"]["rebuild_speed"] == "low"
    assert pd6["Attributes"]["hotspare"] == "0"
    assert sed == {"guids": [guid]}
    # The key is stored scrambled and never logged, by the tool or the service.
    texts = [f.read_text(errors="replace") for f in (system.machine / INSTALL / "logs").iterdir()]
    texts += [system.server.output(),
              (system.machine / INSTALL / "conf" / "zolva.conf").read_text(errors="replace")]
    assert not any(k in t for t in texts for k in ("Key With Blanks", "KeyWithBlanks"))

    doc = system.json("delete", "pd", "5", "30", rc=233)
    assert doc["ErrorCode"] == 1001 and doc["ErrorMessage"] == "Failed to delete some PDs."
    assert doc["Result"] == {"SuccessfulPdIds": [5], "FailedPdIds": [
        {"Id": 30, "ErrorCode": 5, "ErrorMessage": "PD30 not in zolva config"}]}

    system.side_by_side(lambda: system.run("delete", "config", "sed", guid),
                        lambda: system.run("delete", "event", "-e", "0"))
    sed, events = system.side_by_side(lambda: system.result("describe", "config", "sed"),
                                      lambda: system.result("list", "event"))
    assert sed == {} and events == []
