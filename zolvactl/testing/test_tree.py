"""The command tree as the user sees it: help, usage, refused words and flags,
exit statuses, and the one log line per run."""
import json
import re
import subprocess

import pytest

from harness import TOOL


def usage_of(path):
    return f"Usage:\n  {path}"


def test_no_argument_prints_root_help_and_logs_the_command_line(tool):
    r = tool.run()
    assert r.returncode == 0
    assert r.stdout.startswith("Welcome to Quorvantine Management Tool\n")
    assert "Available Commands:\n  create     Create a RAID component\n" in r.stdout
    assert r.stderr == ""
    lines = tool.log_file.read_text().splitlines()
    assert len(lines) == 1
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] zolvactl\[\d+\] "
                        + re.escape(TOOL), lines[0])


@pytest.mark.parametrize("first,second", [
    ("foo", ""),
    ("--format", "Flags come after the command: zolvactl <command> --format\n"),
    ("-v", "Flags come after the command: zolvactl <command> -v\n"),
])
def test_refused_first_argument_exits_3_without_a_log_line(tool, first, second):
    r = tool.run(first, "list", "pd")
    assert r.returncode == 3
    assert r.stdout == f"Unknown command {first}\n" + second
    assert r.stderr.startswith("Usage:\n  zolvactl [flags]\n  zolvactl [command]\n")
    assert not tool.log_file.exists()


@pytest.mark.parametrize("first", ["--help", "-h", "help"])
def test_help_words_first_print_the_root_help(tool, first):
    r = tool.run(first)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == tool.run().stdout  # the help of the tool run without arguments
    assert r.stdout.startswith("Welcome to Quorvantine Management Tool\n")
    assert "  -h, --help" in r.stdout
    assert tool.run(first, "list", "pd").stdout == r.stdout


@pytest.mark.parametrize("args", [["help"], ["--help"], ["list", "pd", "--help"], ["version", "-h"]])
def test_help_without_a_machine_says_nothing_about_one(tool, tmp_path, args):
    env = {k: v for k, v in tool.env.items() if k != "ZOLVA_SIMHOST"}
    for machine in (None, str(tmp_path / "none")):
        if machine:
            env["ZOLVA_SIMHOST"] = machine
        r = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r
        assert r.stderr == "" and "simulated machine" not in r.stdout, r
        assert "Usage:" in r.stdout


@pytest.mark.parametrize("args,status", [
    (["c"], 0),               # a group alone, by alias: its help
    (["list", "pds"], 3),     # a mistyped sub-command
])
def test_group_without_a_valid_sub_command_prints_its_help(tool, args, status):
    r = tool.run(*args)
    assert r.returncode == status
    assert r.stdout.startswith(("Create a RAID component.\n\nUsage:\n  zolvactl create [command]",
                                "List RAID components.\n\nUsage:\n  zolvactl list [command]"))
    assert r.stderr == ""
    assert not tool.log_file.exists()  # no pre-run: nothing logged, no service asked


def test_help_after_a_command(tool):
    r = tool.run("create", "dg", "--help")
    assert r.returncode == 0
    assert r.stdout == (
        "Create a drive group.\n\n"
        "Usage:\n  zolvactl create drive_group <Mode> <PD_ID>... [flags]\n\n"
        "Aliases:\n  drive_group, dg\n\n"
        "Examples:\n"
        "  # Create a RAID10 DG with PD0 and PD1\n    zolvactl create drive_group RAID10 0 1\n\n"
        "  # Create a RAID5 DG with PD0, 1, 2 and 5\n    zolvactl create drive_group RAID5 0 1 2 5\n"
        "    or\n    zolvactl create drive_group RAID5 0-2 5\n\n"
        "Mode:\n  RAID0, RAID1, RAID10, RAID5, RAID6\n\n"
        "Flags:\n"
        "  -b, --background-init   Background initialization\n"
        "  -f, --force-clean       Ignore initialization(Danger)\n"
        "  -z, --foreground-init   Foreground initialization(Write Zeros)\n"
        "  -h, --help              help for drive_group\n"
        "  -q, --quiet             Disable printing of dots\n\n"
        "Global Flags:\n"
        "      --daemon-port int32   ZOLVA Daemon Port (default 50056)\n"
        "      --format string       output format <default|json> (default \"default\")\n"
        "      --verbosity           output verbosity\n")


def test_hidden_flag_is_accepted_but_not_shown(tool):
    r = tool.run("create", "pd", "-h")
    assert "--size" not in r.stdout and "--dblfwd" in r.stdout


@pytest.mark.parametrize("args,message", [
    (["list", "pd", "--foo"], "unknown flag: --foo"),
    # a number flag of the command itself: the parser's sentence without the detail
    (["list", "pd", "--numa-node", "abc"], 'invalid argument "abc" for "-n, --numa-node" flag'),
    # an inherited number flag keeps the number parser's detail
    (["list", "pd", "--daemon-port", "abc"],
     'invalid argument "abc" for "--daemon-port" flag: parse_int: parsing "abc": invalid syntax'),
])
def test_flag_errors_print_the_result_line_and_the_usage(tool, args, message):
    r = tool.run(*args)
    assert r.returncode == 3
    assert r.stderr.startswith(f"List physical drive failed: {message}\n"
                               + usage_of("zolvactl list physical_drive [flags]"))
    assert r.stdout == ""


def test_flag_error_in_json_writes_the_envelope(tool):
    r = tool.run("list", "vd", "--format", "json", "--bogus")
    assert r.returncode == 3
    assert r.stdout == ('{\n    "ErrorCode": 3,\n    "ErrorMessage": "unknown flag: --bogus",\n'
                        '    "Result": null\n}\n')


@pytest.mark.parametrize("port", ["70000", "-1"])
def test_bad_daemon_port_exits_1(tool, port):
    r = tool.run("version", "--daemon-port", port)
    assert r.returncode == 1
    assert r.stderr == "Zolvactl version failed: Invalid ZOLVA daemon port\n"
    assert r.stdout == ""
    assert len(tool.log_file.read_text().splitlines()) >= 1  # the pre-run logged first


def test_flags_may_come_between_the_command_words(tool):
    r = tool.run("list", "--format", "json", "pd", "--daemon-port", "1")
    assert r.returncode == 9  # parsed as `list pd` with both flags; no service on port 1
    assert '"ErrorMessage": "ZOLVA service is not running"' in r.stdout


def test_delete_drive_group_examples_are_accepted(tool, service):
    help_text = tool.run("delete", "drive_group", "--help").stdout
    examples = [l.split()[3:] for l in help_text.splitlines()
                if l.strip().startswith("zolvactl delete drive_group ")
                and l.split()[3][0].isdigit()]
    assert len(examples) == 2, help_text
    for ids in examples:
        r = tool.run("delete", "drive_group", *ids, service=service)
        assert r.returncode != 3, (ids, r.stderr)
    sent = [c["request"].get("dg_ids") for c in service.requests()
            if c["method"] == "DriveGroupDelete"]
    assert sent == [[0], [0, 1, 3]], sent


@pytest.mark.parametrize("args, stderr", [
    # No shell, or one the tool has no script for: exit 2 and one line naming the shells.
    ([], '"zolvactl completion" needs a shell: the shells are bash, zsh, fish\n'),
    (["tcsh"], 'invalid argument "tcsh" for "zolvactl completion": '
     "the shells are bash, zsh, fish\n"),
    (["fish2"], 'invalid argument "fish2" for "zolvactl completion": '
     "the shells are bash, zsh, fish\n"),
    (["bash", "zsh"], None),
])
def test_completion_argument_errors(tool, args, stderr):
    r = tool.run("completion", *args)
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    if stderr is not None:
        assert r.stderr == stderr


NOT_UTF8 = [
    (["describe", "pd", b"4\xff2"], 3, "4\\xff2"),
    (["edit", "config", "sed", b"nqn.\xc3\x28"], 4, "nqn.\\xc3("),
    (["list", "pd", "--dg-id", b"\xed\xa0\x80"], 4, "\\xed\\xa0\\x80"),  # a surrogate
]


@pytest.mark.parametrize("args,n,shown", NOT_UTF8)
def test_arguments_that_are_not_utf8_give_the_json_envelope_when_asked(tool, service, args, n,
                                                                        shown):
    r = subprocess.run([TOOL, *args, "--format", "json", "--daemon-port", str(service.port)],
                       env=tool.env, capture_output=True)
    assert r.returncode == 3, r
    envelope = json.loads(r.stdout.decode())
    assert envelope["ErrorCode"] == 3, envelope
    assert envelope["ErrorMessage"] == f"Argument {n} is not valid UTF-8: {shown}", envelope
    assert [c["method"] for c in service.requests()] == []


@pytest.mark.parametrize("args,n,shown", NOT_UTF8)
def test_arguments_that_are_not_utf8_are_refused_before_any_call(tool, service, args, n, shown):
    r = subprocess.run([TOOL, *args, "--daemon-port", str(service.port)], env=tool.env,
                       capture_output=True)
    assert r.returncode == 3
    line = r.stderr.decode().splitlines()[0]
    assert line.endswith(f"failed: Argument {n} is not valid UTF-8: {shown}"), line
    assert "Usage:" in r.stderr.decode()
    assert [c["method"] for c in service.requests()] == []


def test_every_run_that_reaches_a_pre_run_logs_one_line(tool):
    tool.run("version", "--daemon-port", "1")
    tool.run("list", "pd", "--daemon-port", "1")   # fails in the service check
    tool.run("list", "pd", "--bogus")              # flag error: no pre-run
    lines = tool.log_file.read_text().splitlines()
    info = [l for l in lines if "] [INFO] " in l]
    assert len(info) == 2
    pids = {re.search(r"zolvactl\[(\d+)\]", l).group(1) for l in info}
    assert len(pids) == 2
    assert info[0].endswith("zolvactl version --daemon-port 1")
    assert info[1].endswith("zolvactl list pd --daemon-port 1")


def test_wizards_without_a_terminal_refuse_clearly(tool, service):
    r = tool.run("icreate", "dg", service=service, stdin="")
    assert r.returncode == 3
    assert r.stderr.startswith(  # the usage follows a syntax error
        "the prompts need a terminal on standard input\n"
        "Icreate drive group failed: the prompts need a terminal on standard input\n")


def test_restore_has_no_service_check(tool):
    r = tool.run("restore", "config", "--daemon-port", "1")
    # Nothing listens on port 1: the restore goes on to read the disks' copies itself.
    assert r.returncode == 0, r.stderr
    assert "No zolva.conf found" in r.stdout
