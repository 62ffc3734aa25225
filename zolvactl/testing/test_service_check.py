"""The service check of the command groups: a process named zolva_server that
dials within 3 seconds and answers the Ping handshake, then the format check."""
import json
import shutil
from pathlib import Path

import pytest

from harness import FAKE, free_port


def test_no_service_reports_status_9_before_argument_checks(tool):
    # too few arguments for a drive group, but the service check comes first
    r = tool.run("create", "drive_group", "RAID5", port=free_port())
    assert r.returncode == 9
    assert r.stderr == "Create drive group failed: ZOLVA service is not running\n"
    assert r.stdout == ""


def test_no_service_in_json(tool):
    r = tool.run("list", "dg", "--format", "json", port=free_port())
    assert r.returncode == 9
    assert json.loads(r.stdout) == {"ErrorCode": 9,
                                    "ErrorMessage": "ZOLVA service is not running",
                                    "Result": None}
    assert r.stderr == "List drive group failed: ZOLVA service is not running\n"


def test_running_service_passes_the_check_with_a_random_seed(tool, service):
    for _ in range(2):
        r = tool.run("list", "pd", service=service)
        assert r.returncode == 12, r.stderr  # past the check, into the later issue's step
    pings = service.requests("Ping")
    assert len(pings) == 2
    assert pings[0]["request"]["seed"] != pings[1]["request"]["seed"]


def test_service_on_another_port_is_not_running(tool, service):
    r = tool.run("list", "pd", port=free_port())
    assert r.returncode == 9
    assert service.requests() == []


def test_echoed_seed_fails_the_handshake(tool):
    echo = tool.service({"ping": "echo"})
    r = tool.run("list", "pd", service=echo)
    assert r.returncode == 9
    assert len(echo.requests("Ping")) == 1


def test_unanswered_ping_fails_within_its_deadline(tool):
    silent = tool.service({"ping": "silent"})
    r = tool.run("list", "pd", service=silent)
    assert r.returncode == 9


def running_names():
    names = []
    for comm in Path("/proc").glob("[0-9]*/comm"):
        try:
            names.append(comm.read_text().strip())
        except OSError:
            pass
    return names


@pytest.mark.parametrize("name", ["Zolva_server", "zolva_serverd"])
def test_process_name_must_match_exactly(tool, tmp_path, name):
    # ctest runs this file in a process namespace of its own, so no other test's zolva_server
    # can be seen here; one that is seen means the test is not isolated, not that it passed.
    assert "zolva_server" not in running_names(), \
        "run this file alone in a process namespace (ctest uses unshare --pid --mount-proc)"
    program = tmp_path / name
    shutil.copy(FAKE, program)
    other = tool.service({}, program=str(program))
    r = tool.run("list", "pd", service=other)
    assert r.returncode == 9
    assert other.requests() == []
