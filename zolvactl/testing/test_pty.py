"""The pty driver that the interactive commands' tests use."""
from harness import TOOL
from pty_driver import PtyProgram


def test_driver_sends_answers_and_reads_the_terminal(tool):
    with PtyProgram(["/bin/sh", "-c", "printf 'Name: '; read n; echo \"hello $n\"; exit 7"],
                    env=tool.env) as p:
        p.expect("Name: ")
        p.send("zolva\r")
        p.expect("hello zolva")
        assert p.wait() == 7


def test_tool_output_on_a_terminal(tool):
    fake = tool.service({"replies": {"PhysicalDriveList": {"reply": {}}}})
    with PtyProgram([TOOL, "list", "pd", "--daemon-port", str(fake.port)], env=tool.env) as p:
        p.expect("List physical drive successfully.")
        p.expect("No PDs can be listed")
        assert p.wait() == 0
