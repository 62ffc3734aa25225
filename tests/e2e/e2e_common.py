"""Shared helpers of the end-to-end tests: a simulated machine, zolva_server debug in the
background, and zolvactl against it. Test files import this module (it is not a test file)."""

import atexit
import fcntl
import importlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from leak_check import leak_check_env

BIN = os.environ.get("ZOLVA_BIN_DIR", os.path.join(os.getcwd(), "bin"))
SERVER = os.path.join(BIN, "zolva_server")
CTL = os.path.join(BIN, "zolvactl")
SIMHOST = os.path.join(BIN, "zolva-simhost")
SOURCE = Path(os.environ.get("ZOLVA_SOURCE_DIR", Path(__file__).resolve().parents[2]))


# The ports the services of the tests listen on. A port taken from bind(0) is one of the range
# the kernel also hands out as the local end of connections: another test's connection can take
# it before the service binds it (the start then fails, "Address already in use"), and again for
# a restart on the same port. So the ports come from below that range, one after the other for
# every test process of this build (the next one kept in a file under a lock), each found free
# when it is handed out.
PORTS_FILE = os.path.join(os.path.dirname(BIN), "e2e_next_port")


def _port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            floor = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        floor = 32768
    return max(1024, floor - 12000), floor


def free_port():
    low, high = _port_range()
    with open(PORTS_FILE, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        text = f.read().strip()
        # A build's first port is drawn at random, so that two builds' tests seldom meet.
        port = int(text) if text.isdigit() and low <= int(text) < high else \
            random.randrange(low, high)
        for _ in range(high - low):
            candidate, port = port, (port + 1 - low) % (high - low) + low
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", candidate))
                except OSError:
                    continue
            f.seek(0)
            f.truncate()
            f.write(str(port))
            return candidate
    raise RuntimeError(f"no free port in {low}-{high - 1}")


def sealed_conf(conf):
    """zolva.conf's bytes for a ZolvaConfig as the service writes them: the configuration, then
    its 18-byte seal (the key of field 536870911 with wire type 2, length 12, "ZCFC", the
    configuration's length and CRC-32, little-endian). A seal read with the file is an unknown
    field of the message: it is dropped, or the bytes would carry a seal that no longer fits."""
    import zlib
    conf.DiscardUnknownFields()
    body = conf.SerializeToString()
    return (body + b"\xfa\xff\xff\xff\x0f\x0cZCFC" + len(body).to_bytes(4, "little")
            + zlib.crc32(body).to_bytes(4, "little"))


def make_machine(root, nvme=2, nvme_size=None, scsi=0, scsi_size=None):
    """zolva-simhost init ROOT with NVMe drives of nvme_size bytes (default size if None)."""
    args = [SIMHOST, "init", str(root), "--nvme", str(nvme)]
    if nvme_size is not None:
        args += ["--nvme-size", str(nvme_size)]
    if scsi:
        args += ["--scsi", str(scsi)]
        if scsi_size is not None:
            args += ["--scsi-size", str(scsi_size)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL,
                   env=leak_check_env(SIMHOST, ["init"]))
    return root


def simhost(machine, *args, check=True, timeout=60):
    """zolva-simhost --machine MACHINE ARGS..."""
    run = subprocess.run([SIMHOST, "--machine", str(machine), *args], capture_output=True,
                         text=True, timeout=timeout,
                         env=leak_check_env(SIMHOST, args))
    if check and run.returncode != 0:
        raise AssertionError(f"zolva-simhost {' '.join(args)}: {run.returncode}\n"
                             f"{run.stdout}{run.stderr}")
    return run


def server_env(machine, port, **extra):
    env = dict(os.environ)
    env["ZOLVA_SIMHOST"] = str(machine)
    env["ZOLVA_API_PORT"] = str(port)
    # The service's pause before it starts the drives (a second) gives real devices time to
    # settle; the simulated ones need none. A test of what that pause allows gives its own.
    env["ZOLVA_INIT_SETTLE_MS"] = "0"
    env.pop("NOTIFY_SOCKET", None)
    env.update(extra)
    return env


class Server:
    """zolva_server debug in the background; its standard output collected line by line."""

    def __init__(self, machine, port, args=("debug",), **env):
        self.machine = machine
        self.port = port
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([SERVER, *args], env=server_env(machine, port, **env),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, text, timeout=60):
        deadline = time.time() + timeout
        seen = 0  # lines already looked at: a debug service writes thousands at its start
        with self.cond:
            while True:
                while seen < len(self.lines):
                    if text in self.lines[seen]:
                        return
                    seen += 1
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"no {text!r} in output:\n{''.join(self.lines)}")
                self.cond.wait(min(left, 0.2))

    def output(self):
        with self.cond:
            return "".join(self.lines)

    def stop(self, sig=signal.SIGINT, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        self.reader.join(5)
        return rc


def stop_server(server):
    """Stops a test's service as a user would (SIGINT), killed if it is still there: its exit
    status, or a text when it did not exit in time."""
    try:
        return server.stop()
    except subprocess.TimeoutExpired:
        return "no exit in time"
    finally:
        if server.proc.poll() is None:
            server.proc.kill()


def start_server(machine, **env):
    """A Server on a free port, returned once it listens."""
    srv = Server(machine, free_port(), **env)
    srv.wait_for("Server listening on")
    return srv


def ctl_env(machine, args):
    """The environment of a zolvactl run with ARGS on MACHINE: the leak check at its exit only
    if this is the first run of its command here."""
    return leak_check_env(CTL, args, dict(os.environ, ZOLVA_SIMHOST=str(machine)))


def ctl(port, machine, *args, timeout=60):
    return subprocess.run([CTL, *args, "--daemon-port", str(port)], env=ctl_env(machine, args),
                          capture_output=True, text=True, timeout=timeout)


def compile_schema(proto="zolvaapi.proto"):
    """A schema of zolvaserver/common (by default the API and configuration schema),
    compiled for Python at test time."""
    out = tempfile.mkdtemp(prefix="zolva_schema_")
    atexit.register(shutil.rmtree, out, True)
    subprocess.run(["protoc", "-I", str(SOURCE / "zolvaserver" / "common"), "--python_out", out,
                    proto], check=True)
    sys.path.insert(0, out)
    return importlib.import_module(proto.removesuffix(".proto") + "_pb2")


def api_call(port, method, request, reply_type, timeout=60):
    """One ZolvaAPI call on a plain channel: (status code, details, reply or None)."""
    import grpc
    with grpc.insecure_channel(f"127.0.0.1:{port}",
                               options=[("grpc.enable_http_proxy", 0)]) as channel:
        stub = channel.unary_unary("/zvapi.ZolvaAPI/" + method,
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=reply_type.FromString)
        try:
            return grpc.StatusCode.OK, "", stub(request, timeout=timeout)
        except grpc.RpcError as e:
            return e.code(), e.details(), None


def wait_until(what, probe, timeout=60, detail=lambda: ""):
    """probe()'s first true value, polled every 0.2 s; fails after timeout seconds."""
    deadline = time.time() + timeout
    while not (value := probe()):
        assert time.time() < deadline, f"timed out waiting for {what}\n{detail()}"
        time.sleep(0.2)
    return value
