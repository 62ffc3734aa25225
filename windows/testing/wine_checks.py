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
import shutil
import socket
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"
SERVICE = "ZolvaServer"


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
        self.expect("zolvactl version names the Windows program",
                    "C:\\Program Files\\Quorvantine\\bin\\zolva_server.exe" in second, True)
        # With the service program installed, its answer to -v is the service version.
        bin_dir = os.path.join(self.install_dir(), "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(os.path.join(self.win, "zolva_server.exe"), bin_dir)
        try:
            _, version, _ = self.wine("zolva_server.exe", "-v")
            rc, out, err = self.wine("zolvactl.exe", "version")
            # Its whole output (the start-up line on standard error, then the version).
            self.expect("zolvactl version runs the installed zolva_server.exe",
                        (rc, out.split("\n")[1].startswith("zolva_server version:         [20"),
                         f"\n{version.strip()}\n" in out, "unknown" in out),
                        (0, True, True, False))
        finally:
            shutil.rmtree(bin_dir)
        self.same_as_linux("zolva_server -v", "zolva_server", "-v")
        self.same_as_linux("zolva_server bogus", "zolva_server", "bogus")

        # Console mode without the kernel driver: the two lines, then the end with -19. On a
        # machine where nothing is installed the service makes its log folder, without a word.
        shutil.rmtree(self.install_dir(), ignore_errors=True)
        rc, out, err = self.wine("zolva_server.exe", "debug")
        text = out + err
        self.expect("zolva_server debug makes the log folder",
                    os.path.isfile(os.path.join(self.install_dir(), "logs", "zolva_server.log")),
                    True)
        self.expect("zolva_server debug: no word about the log folder", "log folder" in text,
                    False)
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
        self.service_control()
        return not self.failed

    def install_dir(self):
        return os.path.join(os.environ["WINEPREFIX"], "drive_c", "Program Files", "Quorvantine")

    def manager(self, *args):
        rc, out, err = self.wine("service_manager.exe", *args, timeout=180)
        return out.strip() if rc == 0 else out.strip() or err.strip()

    def windows_path(self, program):
        # wine's Z: drive is the Linux root.
        return "Z:" + os.path.join(self.win, program).replace("/", "\\")

    def service_control(self):
        """zolva_server.exe installed, started and removed by wine's service manager; then the
        stop path of its service control, around a stand-in body (zolva_host_dispatch_probe),
        which reaches RUNNING without the kernel driver."""
        self.manager("delete", SERVICE)  # left by an earlier run that did not end
        log = os.path.join(self.install_dir(), "logs", "zolva_server.log")
        rc, out, err = self.wine("zolva_server.exe", "install")
        self.expect("install", (rc, "Service installed successfully" in out,
                                "Zolva service installed" in out), (0, True, True))
        config = self.manager("config", SERVICE)
        command = f'"{self.windows_path("zolva_server.exe")}"'
        self.expect("install: the service's configuration", config.rpartition(" preshutdown=")[0]
                    + " command=" + config.partition(" command=")[2],
                    f"type=0x10 start=3 error=1 account=LocalSystem command={command}")
        rc, out, err = self.wine("zolva_server.exe", "install")
        self.expect("install when installed", (rc, "CreateService failed: 1073" in out),
                    (1, True))
        # Started by the service manager, the service runs ServiceMain (which sets the
        # pre-shutdown timeout) and then the start-up, which without the kernel driver reports
        # STOPPED with exit code 55 (ERROR_DEV_NOT_EXIST).
        before = os.path.getsize(log) if os.path.exists(log) else 0
        self.expect("start", self.manager("start", SERVICE), "started")
        self.expect("start: stopped without the kernel driver",
                    self.manager("wait", SERVICE, "1"),
                    "state=1 exit=55 specific=0 checkpoint=0 hint=0 accepted=0x0")
        self.expect("start: the pre-shutdown timeout set by ServiceMain",
                    self.manager("config", SERVICE).partition(" preshutdown=")[2].split(" ")[0],
                    "120000")
        with open(log, errors="replace") as f:
            f.seek(before)
            logged = f.read()
        for line in ("========ZolvaServer startup!========",
                     "The zolva kernel driver is not installed: no device interface of its class",
                     "Failed to open zolva kernel interface"):
            self.expect(f"start: the service logs {line!r}", line in logged, True)
        self.expect("start: no word about the log folder", "log folder" in logged, False)
        self.expect("stop when stopped", self.manager("control", SERVICE, "1"), "error 1062")
        rc, out, err = self.wine("zolva_server.exe", "uninstall")
        self.expect("uninstall", (rc, "Service deleted successfully" in out,
                                  "Zolva service uninstalled" in out), (0, True, True))
        self.expect("uninstall: gone", self.manager("status", SERVICE), "error 1060")
        rc, out, err = self.wine("zolva_server.exe", "uninstall")
        self.expect("uninstall when not installed", (rc, "OpenService failed (1060)" in out),
                    (1, True))

        # The stop path under the service manager, around the probe's body, which reports
        # RUNNING without a driver and STOPPED with its exit code when the stop path has shut its
        # server down. A refused stop (the shutdown check) is not checked here: wine's manager
        # closes a service's control pipe as it sends SERVICE_CONTROL_STOP, whatever the service
        # answers, so the dispatcher of a service that refuses returns and its process ends
        # (Windows keeps the service running). With "linger" the probe's body takes 2 s to shut
        # down, so its STOPPED report cannot overtake the stop path's STOP_PENDING answer on a
        # loaded machine, and it lingers after its dispatcher returns: wine forgets the exit code
        # of the last report once the process has ended.
        # The probe's part is not run for now: under load wine's manager has ended the probe's
        # process before it reported, or its wine server connection was reset, in some runs.
        if os.environ.get("ZOLVA_WINE_PROBE") != "1":
            print("skip probe: the stop path under wine's manager (ZOLVA_WINE_PROBE=1 runs it)")
            return
        probe = f'"{self.windows_path("zolva_host_dispatch_probe.exe")}" 42 linger'
        self.expect("probe: created", self.manager("create", SERVICE, probe), "created")
        try:
            running = "state=4 exit=0 specific=0 checkpoint=0 hint=0 accepted=0x141"
            # On a loaded machine wine's manager may end a service process that has not yet
            # connected its dispatcher (it then reports exit 1077): one more start is allowed.
            for attempt in (1, 2):
                self.expect("probe: start", self.manager("start", SERVICE), "started")
                state = self.manager("wait", SERVICE, "4")
                if state == running or attempt == 2 or "exit=1077" not in state:
                    break
                print(f"note probe: not started by wine's manager ({state}); starting again")
            self.expect("probe: running", state, running)
            self.expect("probe: the pre-shutdown timeout set by ServiceMain",
                        self.manager("config", SERVICE).partition(" preshutdown=")[2]
                        .split(" ")[0], "120000")
            self.expect("probe: interrogate", self.manager("control", SERVICE, "4"), running)
            # The control handler returns after the stop path's own report.
            stop = self.manager("control", SERVICE, "1")
            self.expect("probe: stop reports stop-pending with wait hint 120000",
                        (stop.split(" ")[0], "hint=120000" in stop, "accepted=0x141" in stop),
                        ("state=3", True, True))
            self.expect("probe: stopped with its exit code", self.manager("wait", SERVICE, "1"),
                        "state=1 exit=42 specific=0 checkpoint=0 hint=0 accepted=0x0")
        finally:
            self.expect("probe: deleted", self.manager("delete", SERVICE), "deleted")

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
