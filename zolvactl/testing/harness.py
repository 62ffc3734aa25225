"""Running the real zolvactl against the fake zolva_server in the tests.

The programs come from the environment that ctest sets (ZOLVACTL_BIN,
FAKE_ZOLVA_SERVER, ZOLVACTL_TEST_MACHINE). Every test gets its own simulated
machine (the tool's log file and the service program live there) and its own
ZOLVA_ROOT; every fake service listens on a port the kernel picks, so tests
never collide over ports.
"""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

TOOL = os.environ.get("ZOLVACTL_BIN", "zolvactl")
FAKE = os.environ.get("FAKE_ZOLVA_SERVER", "zolva_server")
MACHINE_TOOL = os.environ.get("ZOLVACTL_TEST_MACHINE", "zolvactl_test_machine")


def free_port():
    """A port on which nothing listens (for 'service on another port' cases)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReservedPort:
    """A port held bound, never listening, until close(): connections to it are refused, and the
    kernel gives it to no other program meanwhile (a port merely found free may be handed to the
    next fake service of a test running beside, which would then answer there)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class FakeService:
    """One fake zolva_server process with a script; records its requests."""

    def __init__(self, workdir: Path, script: dict, program: str = FAKE, env=None):
        self.dir = workdir
        self.dir.mkdir(parents=True, exist_ok=True)
        self.script_path = self.dir / "script.json"
        self.record_path = self.dir / "requests.jsonl"
        self.port_file = self.dir / "port"
        self.script_path.write_text(json.dumps(script))
        self.proc = subprocess.Popen(
            [program, "--script", str(self.script_path), "--record", str(self.record_path),
             "--port", "0", "--port-file", str(self.port_file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        deadline = time.monotonic() + 20
        while not self.port_file.exists():
            if self.proc.poll() is not None:
                raise RuntimeError("fake service ended: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                raise RuntimeError("fake service did not start")
            time.sleep(0.01)
        self.port = int(self.port_file.read_text())

    def requests(self, method=None):
        if not self.record_path.exists():
            return []
        lines = [json.loads(l) for l in self.record_path.read_text().splitlines() if l]
        return [l for l in lines if method is None or l["method"] == method]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def make_machine(folder: Path):
    """A simulated machine without drives."""
    subprocess.run([MACHINE_TOOL, str(folder)], check=True)
    return folder


class Tool:
    """The environment of one test: a machine, a root prefix, fake services.

    The machine may be shared by the tests of a session: the tool's log file and
    the service program are removed before each test that uses it."""

    def __init__(self, tmp: Path, machine: Path = None):
        self.tmp = tmp
        self.machine = machine or make_machine(tmp / "machine")
        self.root = tmp / "root"
        self.root.mkdir()
        self.install = self.machine / "fs" / "C" / "Program Files" / "Quorvantine"
        self.log_file = self.install / "logs" / "zolvactl.log"
        for leftover in list((self.install / "logs").glob("zolvactl*")) + \
                [self.install / "bin" / "zolva_server"]:
            leftover.unlink(missing_ok=True)
        self.env = dict(os.environ)
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ProgramFiles"):
            self.env.pop(proxy, None)
        self.env.update({"ZOLVA_SIMHOST": str(self.machine), "ZOLVA_ROOT": str(self.root),
                         "TZ": "UTC"})
        self.services = []

    def service(self, script=None, **kwargs):
        fake = FakeService(self.tmp / f"service{len(self.services)}", script or {}, **kwargs)
        self.services.append(fake)
        return fake

    def run(self, *args, service=None, port=None, stdin=None, env=None, timeout=60):
        argv = [TOOL, *args]
        if service is not None or port is not None:
            argv += ["--daemon-port", str(port if port is not None else service.port)]
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.run(argv, input=stdin, capture_output=True, text=True,
                              env=run_env, timeout=timeout)

    def install_service_program(self, script_text):
        """The program that `version` runs when the service is down."""
        program = self.install / "bin" / "zolva_server"
        program.write_text(script_text)
        program.chmod(0o755)
        return program

    def close(self):
        for s in self.services:
            s.stop()
