#!/usr/bin/python3
"""The Windows programs under wine, against the Linux programs of the same checkout.

    wine_checks.py BUILD_WIN LINUX_BIN

BUILD_WIN holds zolva_server.exe, zolvactl.exe and standin_listener.exe (windows/), LINUX_BIN
the Linux zolvactl and zolva_server (build/test/bin), which run on a simulated machine made for
the run (zolva-simhost init, in TMPDIR). WINEPREFIX, TMPDIR and WINEDEBUG come from
the caller (windows/testing/run). Each check prints its name; the first failure ends the run
with status 1, naming what differed.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lines(text):
    # The Windows C runtime writes text with CR LF line ends.
    return text.replace("\r\n", "\n")


def without_log(text):
    # The service's console log lines carry the time, and the Linux programs' simulated machine
    # speaks of itself: what the programs print is the rest.
    return "".join(line for line in text.splitlines(keepends=True)
                   if not line.startswith(("[20", "simhost:")))


class Checks:
    def __init__(self, win, linux, machine):
        self.win = win
        self.linux = linux
        self.machine = machine  # the Linux programs' simulated machine
        self.failed = []

    def wine(self, program, *args, timeout=120):
        r = subprocess.run([WINE, os.path.join(self.win, program), *args], capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, lines(r.stdout), lines(r.stderr)

    def native(self, program, *args):
        r = subprocess.run([os.path.join(self.linux, program), *args], capture_output=True,
                           text=True, timeout=120, stdin=subprocess.DEVNULL,
                           env={**os.environ, "ZOLVA_SIMHOST": self.machine})
        return r.returncode, r.stdout, without_log(r.stderr)

    def expect(self, name, got, wanted):
        if got == wanted:
            print(f"ok   {name}")
        else:
            print(f"FAIL {name}:\n  got    {got!r}\n  wanted {wanted!r}")
            self.failed.append(name)

    def same_as_linux(self, name, program, *args):
        rc, out, err = self.wine(program + ".exe", *args)
        self.expect(name, (rc, out, without_log(err)), self.native(program, *args))

    def run(self):
        # What both programs print without a service or a driver.
        self.same_as_linux("zolvactl --help", "zolvactl", "--help")
        # Without a service the version of the installed service program is read from its file,
        # which neither machine has: the same words, each machine's own path.
        rc, out, err = self.wine("zolvactl.exe", "version")
        linux_rc, linux_out, _ = self.native("zolvactl", "version")
        first, _, second = out.partition("\n")
        linux_first, _, linux_second = linux_out.partition("\n")
        absent = "zolva_server version:         unknown: the service does not answer and "
        self.expect("zolvactl version", (rc, first, second.startswith(absent)),
                    (linux_rc, linux_first, linux_second.startswith(absent)))
        self.expect("zolvactl version names the Windows path",
                    "C:\\Program Files\\Quorvantine\\bin\\zolva_server" in second, True)
        self.same_as_linux("zolva_server -v", "zolva_server", "-v")
        self.same_as_linux("zolva_server bogus", "zolva_server", "bogus")

        # Console mode without the kernel driver: the two lines, then the end with -19.
        rc, out, err = self.wine("zolva_server.exe", "debug")
        text = out + err
        for line in ("The zolva kernel driver is not installed: no device interface of its class",
                     "Failed to open zolva kernel interface"):
            self.expect(f"zolva_server debug logs {line!r}", line in text, True)
        self.expect("zolva_server debug ends with -19", rc, (-19) & 0xFF)

        # No service on the port: the check's status 9, in text and in the JSON envelope.
        port = str(free_port())
        self.expect("create drive_group without a service",
                    self.wine("zolvactl.exe", "create", "drive_group", "RAID5",
                              "--daemon-port", port),
                    (9, "", "Create drive group failed: ZOLVA service is not running\n"))
        rc, out, err = self.wine("zolvactl.exe", "list", "dg", "--format", "json",
                                 "--daemon-port", port)
        self.expect("list dg --format json without a service",
                    (rc, json.loads(out) if out else None, err),
                    (9, {"ErrorCode": 9, "ErrorMessage": "ZOLVA service is not running",
                         "Result": None},
                     "List drive group failed: ZOLVA service is not running\n"))
        self.expect("update mount_dependency refuses on Windows",
                    self.wine("zolvactl.exe", "update", "mount_dependency"),
                    self.wine_refusal("Update mount dependency",
                                      "update mount_dependency is not available on Windows"))

        # A program of another name listening on the port: refused, status 9, and never
        # connected to. Under wine its token is not an administrator's, so the listener check
        # refuses it as the Linux tool refuses a listener of another user (the Linux test's
        # stand-in runs as root, an administrator, and is refused by its name instead).
        port = free_port()
        listener = subprocess.Popen([WINE, os.path.join(self.win, "standin_listener.exe"),
                                     str(port)], stdout=subprocess.PIPE, text=True,
                                    stdin=subprocess.DEVNULL)
        try:
            self.expect("stand-in listener starts", listener.stdout.readline().strip(),
                        "listening")
            self.expect("list pd with a stand-in listener",
                        self.wine("zolvactl.exe", "list", "pd", "--daemon-port", str(port)),
                        (9, "", f"List physical drive failed: Port {port} is held by another "
                                "program, not the ZOLVA service\n"))
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"end")
            out, _ = listener.communicate(timeout=60)
            self.expect("the stand-in listener was never connected to", lines(out).strip(),
                        "connections before the end: 0")
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
        return not self.failed

    def wine_refusal(self, what, message):
        return (9, "", f"{what} failed: {message}\n")


def main():
    with tempfile.TemporaryDirectory() as folder:
        machine = os.path.join(folder, "machine")
        subprocess.run([os.path.join(sys.argv[2], "zolva-simhost"), "init", machine], check=True,
                       capture_output=True)
        checks = Checks(sys.argv[1], sys.argv[2], machine)
        ok = checks.run()
    if not ok:
        print(f"{len(checks.failed)} wine check(s) failed: {', '.join(checks.failed)}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
