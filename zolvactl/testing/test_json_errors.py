"""--format json on failure: every failed run writes one envelope with its code and message on
standard output, also where the command reports only its short result line."""
import json

import pytest


def envelope(r):
    lines = r.stdout.splitlines()
    assert lines and lines[0] == "{", r.stdout  # nothing before the document
    return json.loads(r.stdout)


@pytest.mark.parametrize("args,code,message", [
    # An imported drive that the md configuration does not hold (no status code: 2).
    (["describe", "pd", "42"], 2, "PD42 does not exist"),
    (["describe", "dg", "9"], None, None),
    # The restore refuses while the service answers.
    (["restore", "config"], 9, "Please stop the zolva service before restoring the config, "
                               "and restart the zolva service after restored the config."),
    # A command's own argument check and a flag error.
    (["delete", "vd", "0", "1-0"], 3, "Specified VD ID in incorrect format: no ids in 1-0"),
    (["list", "pd", "--format", "json", "--bogus"], 3, "unknown flag: --bogus"),
])
def test_failures_write_the_envelope(tool, args, code, message):
    service = tool.service({"replies": {"NVMeDriveList": {"reply": {}}}})
    r = tool.run(*args, "--format", "json", service=service)
    assert r.returncode != 0, r.stderr
    doc = envelope(r)
    assert list(doc) == ["ErrorCode", "ErrorMessage", "Result"]
    assert doc["Result"] is None
    assert doc["ErrorCode"] == (code if code is not None else r.returncode), r.stderr
    if message is not None:
        assert doc["ErrorMessage"] == message
    # The short result line on standard error says the same.
    assert r.stderr.splitlines()[0].endswith("failed: " + doc["ErrorMessage"]), r.stderr


def test_one_envelope_per_run_and_none_for_help(tool, service):
    # A command that writes its own envelope writes it once.
    r = tool.run("list", "vd", "--vd-id=x", "--format", "json", service=service)
    assert r.returncode == 3 and r.stdout.count('"ErrorCode"') == 1, r.stdout
    # A group without a valid sub-command answers with its help, as without the flag.
    r = tool.run("list", "pds", "--format", "json", service=service)
    assert r.returncode == 3 and '"ErrorCode"' not in r.stdout
    # The interactive wizards report in short lines only, in every format.
    fake = tool.service({"replies": {"NVMeDriveList": {"reply": {}}}})
    r = tool.run("icreate", "pd", "--format", "json", service=fake)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "Icreate physical drive failed: No available NVMe drives\n"
    # The default format writes no envelope.
    r = tool.run("describe", "pd", "42", service=service)
    assert r.returncode == 2 and r.stdout == ""
