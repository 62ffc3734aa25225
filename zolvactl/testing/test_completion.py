"""Completion scripts: the shells accept them, and bash completes through the
hidden completion request, with ids from the service."""
import shlex
import subprocess
from pathlib import Path

import pytest

from harness import TOOL
from pty_driver import PtyProgram


@pytest.mark.parametrize("shell,check", [
    ("bash", ["bash", "-n"]),
    ("zsh", ["zsh", "-n"]),
    ("fish", ["fish", "--no-execute"]),
])
def test_the_shell_accepts_the_script(tool, tmp_path, shell, check):
    r = tool.run("completion", shell)
    assert r.returncode == 0 and r.stderr == ""
    # Loaded at every login, also where there is no machine: silently, and logging nothing.
    tool.log_file.unlink(missing_ok=True)
    for machine in (tmp_path / "no-machine", tool.machine):
        alone = tool.run("completion", shell, env={"ZOLVA_SIMHOST": str(machine)})
        assert (alone.returncode, alone.stdout, alone.stderr) == (0, r.stdout, "")
    assert not tool.log_file.exists()
    assert "__complete" in r.stdout
    script = tmp_path / f"zolvactl.{shell}"
    script.write_text(r.stdout)
    checked = subprocess.run(check + [str(script)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


_scripts = {}


def bash_complete(tool, words):
    """COMPREPLY of the bash script for a command line; the last word is being typed."""
    if "bash" not in _scripts:
        _scripts["bash"] = tool.run("completion", "bash").stdout
    script = _scripts["bash"]
    line = " ".join(f"'{w}'" for w in words)
    program = f"""
{script}
zolvactl() {{ '{TOOL}' "$@"; }}
COMP_WORDS=(zolvactl {line})
COMP_CWORD={len(words)}
__zolvactl_complete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    env = dict(tool.env)
    r = subprocess.run(["bash", "-c", program], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_bash_completes_commands_and_sub_commands(tool):
    assert bash_complete(tool, ["cre"]) == ["create"]
    assert bash_complete(tool, ["list", "d"]) == ["drive_group"]
    assert bash_complete(tool, ["completion", ""]) == ["bash", "zsh", "fish"]
    assert bash_complete(tool, ["list", "pd", "--d"]) == ["--dg-id", "--daemon-port"]


def test_bash_completes_ids_from_the_service(tool):
    bash_complete(tool, ["c"])  # the script is made (and logged) before this test's log is cleared
    tool.log_file.unlink(missing_ok=True)
    fake = tool.service({"replies": {"DriveGroupListID": {"reply": {"dg_ids": [0, 1, 3]}}}})
    assert bash_complete(tool, ["delete", "dg", "1", "--daemon-port", str(fake.port), ""]) == \
        ["0", "3"]
    assert not tool.log_file.exists()  # the completion request logs nothing


def test_bash_completes_ids_of_describe_and_replace(tool):
    fake = tool.service({"replies": {
        "DriveGroupListID": {"reply": {"dg_ids": [0, 2]}},
        "PhysicalDriveListID": {"reply": {"pd_ids": [1, 4, 12]}},
        "VirtualDriveListID": {"reply": {"vd_ids": [0, 3]}}}})
    port = ["--daemon-port", str(fake.port)]
    cases = [
        (["describe", "dg", ""], ["0", "2"]),
        (["describe", "dg", "0", ""], []),       # one id only
        (["describe", "pd", "1"], ["1", "12"]),
        (["describe", "vd", ""], ["0", "2"]),
        (["describe", "vd", "2", ""], ["0", "3"]),
        (["describe", "vd", "2", "0", ""], []),
        (["describe", "vd", "5", ""], []),       # no such group
        (["replace", "pd", ""], ["1", "4", "12"]),
        (["delete", "vd", "2", "0", ""], ["3"]),  # as before: the ids not yet given
    ]
    for words, want in cases:
        got = [w for w in bash_complete(tool, [*words[:-1], *port, words[-1]]) if w]
        assert got == want, words
    asked = [c for c in fake.requests() if c["method"] == "VirtualDriveListID"]
    assert asked and all(c["request"].get("dg_id") == 2 for c in asked)


# A device path as the service lists them: "&", "#", "\\", "?", "{}" are all words' characters.
DEVICE_PATH = ("\\\\?\\pci#ven_144d&dev_a808&subsys_a801144d&rev_00#4&2b6a3a8&0&0010#"
               "{2accfe60-c130-11d2-b082-00a0c91efb8b}")


def test_bash_inserts_a_device_path_quoted(tool, tmp_path):
    """An interactive bash: <TAB> after `create pd` puts the one free device path into the line
    as a word of its own, so that the command gets it as listed."""
    fake = tool.service({"replies": {"NVMeDriveListPath": {"reply": {"nvme_paths": [DEVICE_PATH]}}}})
    script = tmp_path / "zolvactl.bash"
    script.write_text(tool.run("completion", "bash").stdout)
    env = dict(tool.env, PATH=str(Path(TOOL).parent) + ":" + tool.env.get("PATH", ""),
               INPUTRC="/dev/null", PS1="ready> ", HISTFILE="/dev/null", TERM="dumb")
    with PtyProgram(["bash", "--norc", "--noprofile", "-i"], env=env) as p:
        p.expect("ready> ")
        p.send(f"source {script}\r")
        p.expect("ready> ")
        p.send(f"zolvactl create pd --daemon-port {fake.port} \t")
        # The completed line, each word as the command would get it.
        p.send("\x01printf '<%s>\\n' \r")
        p.expect("ready> ")
        p.send("exit\r")
        p.wait()
    words = [line.strip() for line in p.output.splitlines()
             if line.startswith("<") and line.strip().endswith(">")]
    assert words == ["<zolvactl>", "<create>", "<pd>", "<--daemon-port>", f"<{fake.port}>",
                     f"<{DEVICE_PATH}>"], p.output
    # A beginning typed with the shell's escapes is matched as the word it stands for.
    typed = "\\\\\\\\\\?\\\\pci\\#ven"  # \\\\\?\\pci\#ven, the word \\?\pci#ven
    got = bash_complete(tool, ["create", "pd", "--daemon-port", str(fake.port), typed])
    assert [shlex.split(w) for w in got] == [[DEVICE_PATH]], got


def test_completion_request_answer(tool):
    r = tool.run("__complete", "")
    lines = r.stdout.splitlines()
    assert lines[0] == "create\tCreate a RAID component"
    assert lines[-1] == ":4"
    assert "__complete" not in r.stdout and "\t" in lines[2]
    r = tool.run("__complete", "update", "mount_dependency", "")
    assert r.stdout == "\n:2\n"  # nothing to complete, no blank added


def test_fish_completes_with_descriptions(tool, tmp_path):
    script = tmp_path / "zolvactl.fish"
    script.write_text(tool.run("completion", "fish").stdout)
    env = dict(tool.env)
    env["PATH"] = str(Path(TOOL).parent) + ":" + env.get("PATH", "")
    r = subprocess.run(["fish", "--no-config", "-c",
                        f"source {script}; complete -C 'zolvactl cre'; complete -C 'zolvactl ls pd --f'"],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["create\tCreate a RAID component",
                                     "--format\toutput format <default|json>",
                                     "--free\tList unused PDs"]
