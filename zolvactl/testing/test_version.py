"""`version` with and without the service."""
import json
import re

VERSION = re.compile(r"Quorvantine \d+\.\d+\.\d+-\d+\.g[0-9a-f]{7}\.\d{3}")


def version_reply():
    return {"replies": {"Version": {"reply": {
        "server_version": "1.2.3-4.gabcdef0.005", "kmod_version": "kmod 7.1",
        "product_line": "Quorvantine"}}}}


def test_version_from_the_service(tool):
    fake = tool.service(version_reply())
    r = tool.run("version", service=fake)
    assert r.returncode == 0
    assert r.stderr == "Zolvactl version successfully.\n"
    lines = r.stdout.splitlines()
    assert lines[0].startswith("zolvactl version:             Quorvantine ")
    assert VERSION.fullmatch(lines[0][30:])
    assert lines[1:] == ["zolva_server version:         Quorvantine 1.2.3-4.gabcdef0.005",
                         "zolva kernel driver version:  kmod 7.1"]
    assert [c["method"] for c in fake.requests()] == ["Ping", "Version"]


def test_version_json(tool):
    fake = tool.service(version_reply())
    r = tool.run("version", "--format", "json", service=fake)
    doc = json.loads(r.stdout)
    assert list(doc) == ["ErrorCode", "ErrorMessage", "Result"]
    assert doc["ErrorCode"] == 0 and doc["ErrorMessage"] == ""
    assert list(doc["Result"]) == ["ZolvaCtlVersion", "ZolvaServerVersion",
                                   "ZolvaKernelDriverVersion"]
    assert doc["Result"]["ZolvaServerVersion"] == "Quorvantine 1.2.3-4.gabcdef0.005"


def test_version_call_failure_exits_with_its_code(tool):
    fake = tool.service({"replies": {"Version": {"status": {"code": 14,
                                                            "message": "Service not activated"}}}})
    r = tool.run("version", service=fake)
    assert r.returncode == 14
    assert r.stderr == "Zolvactl version failed: Service not activated\n"
    assert r.stdout == ""


def test_version_without_service_asks_the_program(tool):
    tool.install_service_program("#!/bin/sh\necho \"Quorvantine 9.9.9-0.gfeed000.001 $1\"\n"
                                 "echo 'to stderr' >&2\n")
    r = tool.run("version", "--format", "yaml", port=1)  # format is not checked here
    assert r.returncode == 0
    assert r.stderr == "Zolvactl version successfully.\n"
    lines = r.stdout.split("\n")
    assert lines[1] == "zolva_server version:         Quorvantine 9.9.9-0.gfeed000.001 -v"
    assert lines[2] == "to stderr"  # both streams, line end included
    assert lines[4] == "zolva kernel driver version:  "


def test_version_without_service_and_failing_program_exits_2(tool):
    tool.install_service_program("#!/bin/sh\nexit 4\n")
    r = tool.run("version", port=1)
    assert r.returncode == 2
    assert r.stderr == "Zolvactl version failed: exit status 4\n"
    # The tool's own version all the same, then why the service's is unknown.
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and VERSION.fullmatch(lines[0][30:]), r.stdout
    assert lines[1] == ("zolva_server version:         unknown: the service does not answer "
                        "and exit status 4")


def test_version_without_any_program_exits_2(tool):
    r = tool.run("version", port=1)
    assert r.returncode == 2
    assert r.stderr.startswith("Zolvactl version failed: ")
    assert "zolva_server" in r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("zolvactl version:             Quorvantine ")
    reason = r.stderr[len("Zolvactl version failed: "):].rstrip("\n")
    assert lines[1:] == ["zolva_server version:         unknown: the service does not answer "
                         "and " + reason]
    doc = json.loads(tool.run("version", "--format", "json", port=1).stdout)
    assert doc["ErrorCode"] == 2 and doc["ErrorMessage"] == reason
    assert doc["Result"]["ZolvaCtlVersion"] == lines[0][30:]
    assert doc["Result"]["ZolvaServerVersion"] == ""
