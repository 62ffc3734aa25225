"""Only administrators use the management API, and drive keys stay on the host.

A local user without rights (uid 65534, through setpriv) is refused every call but Version,
Ping and ServiceStatus, with PERMISSION_DENIED and nothing changed; root's same call works. A
key stored with ConfigEdit is in zolva.conf (owner-only) and on no drive, neither in the clear
nor in its stored form; zolva.conf alone unlocks the self-encrypting drive after a power cycle;
a restore from the drives writes no key and ends by saying that the keys must be entered again.
The key-file and empty-key refusals of `zolvactl edit config sed` are the tool's own.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import grpc
import pytest

from e2e_common import (CTL, SERVER, SOURCE, api_call, compile_schema, ctl, free_port,
                        make_machine, simhost, start_server, stop_server, wait_until)

MIB = 1 << 20
CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")
KEY = "Opal-Key-of-drive-0!"
OPEN_CALLS = {"Version", "Ping", "ServiceStatus"}
DENIED = "Administrator rights required"
REENTER = ("Drive keys are not kept on the drives: enter the keys of self-encrypting drives "
           "again with 'zolvactl edit config sed'.")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
NOT_VERIFIED = "(not verified: administrator rights are needed to tell who listens on the port)"


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


def stored_form(key, guid):
    """The reversible form zolva.conf keeps a key in: each byte XOR the guid, read backwards."""
    k, g = key.encode(), guid.encode()
    return bytes(b ^ g[len(g) - 1 - (i % len(g))] for i, b in enumerate(k))


def rpc_names(proto):
    return re.findall(r"^\s*rpc\s+(\w+)\s*\(", (SOURCE / "zolvaserver" / "common" / proto)
                      .read_text(), re.M)


# Run as uid 65534: each (path, streaming, request hex) called once on a fresh channel;
# prints path -> status code name.
NOBODY_CALLS = r"""
import json, sys, grpc
port, calls = sys.argv[1], json.loads(sys.argv[2])
out = {}
with grpc.insecure_channel("127.0.0.1:" + port, options=[("grpc.enable_http_proxy", 0)]) as ch:
    for path, streaming, request in calls:
        make = ch.unary_stream if streaming else ch.unary_unary
        call = make(path, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        try:
            reply = call(bytes.fromhex(request), timeout=30)
            if streaming:
                next(iter(reply))
            out[path] = "OK"
        except grpc.RpcError as e:
            out[path] = e.code().name + ("" if e.details() in ("", None) else ": " + e.details())
print(json.dumps(out))
"""


def as_nobody(port, calls):
    run = subprocess.run([*NOBODY, "/usr/bin/python3", "-c", NOBODY_CALLS, str(port),
                          json.dumps(calls)], capture_output=True, text=True, timeout=120,
                         cwd="/")
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout), run


def ctl_as(port, machine, *args, nobody=False, stdin=None):
    env = dict(os.environ, ZOLVA_SIMHOST=str(machine))
    prefix = NOBODY if nobody else []
    return subprocess.run([*prefix, CTL, *args, "--daemon-port", str(port)], env=env, cwd="/",
                          input=stdin, capture_output=True, text=True, timeout=120)


def data_extents(path):
    """The written parts of a sparse image file, as bytes."""
    with open(path, "rb") as f:
        fd, size, offset = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while offset < size:
            try:
                start = os.lseek(fd, offset, os.SEEK_DATA)
            except OSError:
                return
            end = os.lseek(fd, start, os.SEEK_HOLE)
            os.lseek(fd, start, os.SEEK_SET)
            yield start, os.read(fd, end - start)
            offset = end


def images_holding(machine, needles):
    found = []
    for image in sorted((machine / "images").glob("*.img")):
        for start, data in data_extents(image):
            found += [(image.name, start, n) for n in needles if n in data]
    return found


def opal_locked(machine):
    state = json.loads((machine / "state.json").read_text())
    return state.get("opal_locked", {}).get("nvme0")


@pytest.fixture(scope="module")
def system(zvapi):
    # Readable by the unprivileged caller: the tool finds its machine folder.
    root = Path(tempfile.mkdtemp(prefix="zolva_callers_"))
    os.chmod(root, 0o755)
    machine = make_machine(root / "simhost", nvme=3, nvme_size=256 * MIB)
    host = json.loads((machine / "host.json").read_text())
    host["nvme"][0]["opal"] = {"password": KEY}
    (machine / "host.json").write_text(json.dumps(host))
    state = {"server": start_server(machine), "machine": machine}
    yield state
    stop_server(state["server"])
    shutil.rmtree(root, ignore_errors=True)


def test_only_administrators_use_the_api(system, zvapi):
    srv, machine = system["server"], system["machine"]
    calls = [(f"/zvapi.ZolvaAPI/{m}", False, "") for m in rpc_names("zolvaapi.proto")]
    calls += [(f"/zvapiv2.ZolvaAPIV2/{m}", m == "ListenResourceChange", "")
              for m in rpc_names("zolvaapiv2.proto")]
    # The schema's text read as the compiler reads it: one call per method of both services.
    v2 = compile_schema("zolvaapiv2.proto")
    assert len(calls) == (len(zvapi.DESCRIPTOR.services_by_name["ZolvaAPI"].methods) +
                          len(v2.DESCRIPTOR.services_by_name["ZolvaAPIV2"].methods)), calls
    # A real change, too: a drive key for a drive.
    edit = zvapi.ConfigEditRequest(type=zvapi.CT_SED)
    edit.sed_conf.key_map[nqn(1)].range_key[0] = "not-stored"
    calls.append(("/zvapi.ZolvaAPI/ConfigEdit", False, edit.SerializeToString().hex()))
    conf_before = (machine / CONF).read_bytes()

    got, run = as_nobody(srv.port, calls)
    for path, _, _ in calls:
        name = path.rsplit("/", 1)[1]
        if name in OPEN_CALLS:
            assert got[path] == "OK", (path, got[path])
        else:
            assert got[path] == f"PERMISSION_DENIED: {DENIED}", (path, got[path])
    assert (machine / CONF).read_bytes() == conf_before
    srv.wait_for("refused: the calling process (PID: ")
    assert re.search(r"\[warning\] PhysicalDriveDelete refused: the calling process \(PID: \d+\) "
                     r"has no administrator rights", srv.output()), srv.output()

    # The tool run without rights prints the text and exits 7; nothing was created.
    r = ctl_as(srv.port, machine, "create", "pd", nqn(0), nobody=True)
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        7, f"Create physical drive failed: {DENIED}"), r.stdout + r.stderr
    r = ctl_as(srv.port, machine, "list", "pd", "--format", "json")
    assert r.returncode == 0 and json.loads(r.stdout)["Result"] in (None, []), r.stdout
    # The same command as root works.
    r = ctl_as(srv.port, machine, "create", "pd", "-q", nqn(0), nqn(1), nqn(2))
    assert r.returncode == 0, r.stdout + r.stderr
    r = ctl_as(srv.port, machine, "list", "pd", "--format", "json")
    assert len(json.loads(r.stdout)["Result"]) == 3, r.stdout
    # Version stays open to everyone: a tool without rights cannot tell who listens on the
    # port (the service's token is not its to read), so it asks all the same (Version carries
    # no secret) and marks the answer as not verified.
    r = ctl_as(srv.port, machine, "version", "--format", "json")
    versions = json.loads(r.stdout)["Result"]
    assert versions["ZolvaKernelDriverVersion"], r.stdout
    r = ctl_as(srv.port, machine, "version", nobody=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[1:] == [
        f"{'zolva_server version:':<30}{versions['ZolvaServerVersion']} {NOT_VERIFIED}",
        f"{'zolva kernel driver version:':<30}{versions['ZolvaKernelDriverVersion']} "
        f"{NOT_VERIFIED}"], r.stdout + r.stderr
    r = ctl_as(srv.port, machine, "list", "pd", nobody=True)
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        7, f"List physical drive failed: {DENIED}"), r.stdout + r.stderr


def test_drive_keys_stay_on_the_host(system, zvapi):
    srv, machine = system["server"], system["machine"]
    r = ctl_as(srv.port, machine, "list", "pd", "--format", "json")
    if len(json.loads(r.stdout)["Result"] or []) < 3:
        assert ctl_as(srv.port, machine, "create", "pd", "-q", nqn(0), nqn(1),
                      nqn(2)).returncode == 0
    edit = zvapi.ConfigEditRequest(type=zvapi.CT_SED)
    edit.sed_conf.key_map[nqn(0)].range_key[0] = KEY
    code, details, _ = api_call(srv.port, "ConfigEdit", edit, zvapi.ConfigEditReply)
    assert code == grpc.StatusCode.OK, details
    needles = [KEY.encode(), stored_form(KEY, nqn(0))]

    conf = machine / CONF
    assert stored_form(KEY, nqn(0)) in conf.read_bytes()
    assert conf.stat().st_mode & 0o777 == 0o600
    assert images_holding(machine, needles) == []

    # A power cycle locks the drive; the next start unlocks it with the key of zolva.conf.
    assert stop_server(srv) == 0, srv.output()
    simhost(machine, "reboot")
    assert opal_locked(machine) is True
    system["server"] = srv = start_server(machine)
    wait_until("drive 0 unlocked", lambda: opal_locked(machine) is False,
               detail=lambda: srv.output())
    assert images_holding(machine, needles) == []

    # The restore from the drives brings everything back but the keys.
    assert stop_server(srv) == 0, srv.output()
    lost = zvapi.ZolvaConfig()
    lost.ParseFromString(conf.read_bytes())
    assert nqn(0) in lost.sed_conf.key_map
    conf.unlink()
    r = subprocess.run([CTL, "restore", "config", "--auto", "--daemon-port", str(free_port())],
                       env=dict(os.environ, ZOLVA_SIMHOST=str(machine)), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == REENTER, r.stdout
    restored = zvapi.ZolvaConfig()
    restored.ParseFromString(conf.read_bytes())
    assert not restored.HasField("sed_conf") and restored.pd_map_v3 == lost.pd_map_v3
    assert KEY.encode() not in conf.read_bytes()
    assert stored_form(KEY, nqn(0)) not in conf.read_bytes()
    system["server"] = start_server(machine)


def test_event_store_and_logs_are_for_administrators(system):
    base = system["machine"] / "fs/C/Program Files/Quorvantine"
    assert (base / "conf/event.db").stat().st_mode & 0o777 == 0o600
    assert (base / "conf/zolva.conf").stat().st_mode & 0o777 == 0o600
    assert (base / "logs").stat().st_mode & 0o777 == 0o700
    run = subprocess.run([*NOBODY, "cat", str(base / "logs/zolva_server.log")],
                         capture_output=True, text=True)
    assert run.returncode != 0 and "Permission denied" in run.stderr, run.stderr
    # The service program run without rights cannot reach that folder, and says so as such.
    run = subprocess.run([*NOBODY, SERVER, "-v"], capture_output=True, text=True, cwd="/",
                         env=dict(os.environ, ZOLVA_SIMHOST=str(system["machine"])))
    assert run.returncode == 0, run.stderr
    assert (f"Cannot open log file {base / 'logs/zolva_server.log'}: Permission denied; "
            "logging to the console only") in run.stderr, run.stderr


@pytest.mark.parametrize("name, make, message", [
    ("zero", lambda d: "/dev/zero", "Not a regular file"),
    ("folder", lambda d: str(d), "Not a regular file"),
    ("fifo", lambda d: (os.mkfifo(d / "fifo"), str(d / "fifo"))[1], "Not a regular file"),
    ("large", lambda d: ((d / "big").write_text(f"{nqn(1)},k\n" + " " * MIB), str(d / "big"))[1],
     "File larger than 1 MiB"),
    ("empty key", lambda d: ((d / "keys").write_text(f"{nqn(1)},  \n"), str(d / "keys"))[1],
     f"Empty key in file {{}}, line 1"),
])
def test_key_file_refusals(system, tmp_path, name, make, message):
    srv, machine = system["server"], system["machine"]
    path = make(tmp_path)
    conf_before = (machine / CONF).read_bytes()
    r = ctl_as(srv.port, machine, "edit", "config", "sed", "file", path)
    assert r.returncode == 3, r.stdout + r.stderr
    # A syntax error: the result line, then the command's usage.
    assert r.stderr.splitlines()[0] == (
        f"Edit config failed: {message.format(path)}: {path}"), r.stderr
    assert (machine / CONF).read_bytes() == conf_before


def test_empty_key_and_key_arguments(system):
    srv, machine = system["server"], system["machine"]
    conf_before = (machine / CONF).read_bytes()
    # Enter at "Enter Key:" stores nothing.
    sys.path.insert(0, str(SOURCE / "zolvactl" / "testing"))
    from pty_driver import PtyProgram  # noqa: E402
    with PtyProgram([CTL, "edit", "config", "sed", nqn(2), "--daemon-port", str(srv.port)],
                    env=dict(os.environ, ZOLVA_SIMHOST=str(machine))) as p:
        p.expect("Enter Key: ")
        p.send("\r")
        status = p.wait()
    assert status == 3 and "Edit config failed: Empty key" in p.output, p.output
    assert (machine / CONF).read_bytes() == conf_before
    # A key typed as an extra argument is refused, and the log does not show it.
    r = ctl_as(srv.port, machine, "edit", "config", "sed", nqn(2), "Typed-Secret-Key")
    assert r.returncode == 3, r.stdout + r.stderr
    log = (machine / "fs/C/Program Files/Quorvantine/logs/zolvactl.log").read_text()
    assert "Typed-Secret-Key" not in log
    assert f"edit config sed {nqn(2)} ***" in log, log[-2000:]


# Run as uid 65534: listens on (family, host, port) under the name zolva_server, says
# "listening", and at a line on stdin says how many connections and bytes reached it.
STAND_IN = r"""
import socket, sys
family, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open("/proc/self/comm", "w") as comm:
    comm.write("zolva_server")
s = socket.socket(socket.AF_INET6 if family == "6" else socket.AF_INET)
if family == "6":
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind((host, port))
s.listen(16)
print("listening", flush=True)
sys.stdin.readline()
s.setblocking(False)
connections = received = 0
while True:
    try:
        c, _ = s.accept()
    except BlockingIOError:
        break
    connections += 1
    c.setblocking(False)
    try:
        received += len(c.recv(65536))
    except BlockingIOError:
        pass
print("connections", connections, "bytes", received, flush=True)
"""


class StandIn:
    """An ordinary user's program listening where the service's port is."""

    def __init__(self, family, host, port):
        self.proc = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", STAND_IN, family, host,
                                      str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     cwd="/")
        line = self.proc.stdout.readline()
        assert line.strip() == "listening", line + self.proc.stderr.read()

    def reached(self):
        """(connections, bytes) that reached it; ends it."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()
        self.proc.wait(timeout=30)
        return int(words[1]), int(words[3])


@pytest.mark.parametrize("host", ["::1", "::"])
def test_a_listener_the_tool_cannot_reach_does_not_count(system, host):
    srv, machine = system["server"], system["machine"]
    # Beside the running service, an ordinary user's IPv6-only listener on [::1] or [::] at its
    # port: the tool connects to 127.0.0.1, the address the service binds, which neither takes;
    # the tool works and the stand-in gets nothing.
    stand_in = StandIn("6", host, srv.port)
    try:
        r = ctl_as(srv.port, machine, "list", "pd", "--format", "json")
        assert r.returncode == 0 and "Result" in json.loads(r.stdout), r.stdout + r.stderr
    finally:
        reached = stand_in.reached()
    assert reached == (0, 0)


def test_the_tool_talks_only_to_the_service(system, tmp_path):
    srv, machine = system["server"], system["machine"]

    # With the service stopped, a stand-in on 127.0.0.1 named zolva_server: the tool sends it
    # nothing and says that the port is held by another program; the key is not sent.
    port = free_port()
    stand_in = StandIn("4", "127.0.0.1", port)
    keys = tmp_path / "keys"
    keys.write_text(f"{nqn(1)},{KEY}\n")
    try:
        held = f"Port {port} is held by another program, not the ZOLVA service"
        r = ctl_as(port, machine, "list", "pd")
        assert (r.returncode, r.stderr.splitlines()[-1]) == (
            9, f"List physical drive failed: {held}"), r.stdout + r.stderr
        r = ctl_as(port, machine, "edit", "config", "sed", "file", str(keys))
        assert (r.returncode, held in r.stderr) == (9, True), r.stdout + r.stderr
    finally:
        reached = stand_in.reached()
    assert reached == (0, 0)


# Run as uid 65534: a channel to the service whose socket a set-uid program (su, waiting for a
# password with the effective uid 0) also holds; prints su's effective uid and the statuses
# of a checked call and a change made over the channel then.
SETUID_HOLDER = r"""
import fcntl, json, os, subprocess, sys, time, grpc
port, change = sys.argv[1], bytes.fromhex(sys.argv[2])

def sockets():
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                fds.add(int(fd))
        except OSError:
            pass
    return fds

def euid(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Uid:"):
                return int(line.split()[2])

def status(ch, method, request):
    call = ch.unary_unary("/zvapi.ZolvaAPI/" + method, request_serializer=lambda b: b,
                          response_deserializer=lambda b: b)
    try:
        call(request, timeout=30)
        return "OK"
    except grpc.RpcError as e:
        return e.code().name

before = sockets()
ch = grpc.insecure_channel("127.0.0.1:" + port, options=[("grpc.enable_http_proxy", 0)])
grpc.channel_ready_future(ch).result(timeout=30)
for fd in sockets() - before:
    fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.fcntl(fd, fcntl.F_GETFD) & ~fcntl.FD_CLOEXEC)
su = subprocess.Popen(["su", "root", "-c", "true"], stdin=subprocess.PIPE,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
for _ in range(1000):
    if euid(su.pid) == 0:
        break
    time.sleep(0.01)
out = [euid(su.pid), status(ch, "PhysicalDriveList", b""), status(ch, "ConfigEdit", change)]
su.kill()
su.wait()
print(json.dumps(out))
"""


def test_a_setuid_holder_of_the_connection_is_not_its_owner(system, zvapi):
    srv, machine = system["server"], system["machine"]
    edit = zvapi.ConfigEditRequest(type=zvapi.CT_SED)
    edit.sed_conf.key_map[nqn(2)].range_key[0] = "not-stored-either"
    conf_before = (machine / CONF).read_bytes()
    run = subprocess.run([*NOBODY, "/usr/bin/python3", "-c", SETUID_HOLDER, str(srv.port),
                          edit.SerializeToString().hex()], capture_output=True, text=True,
                         timeout=120, cwd="/")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [0, "PERMISSION_DENIED", "PERMISSION_DENIED"], run.stdout
    assert (machine / CONF).read_bytes() == conf_before


# Run as uid 65534 under the name zolva_server: a gRPC server on 127.0.0.1 at the port that
# answers every unary call with an empty reply; says "listening", and at a line on stdin prints
# the calls it got (method, request in hex) as JSON.
GRPC_STAND_IN = r"""
import json, sys, grpc
from concurrent import futures
port = int(sys.argv[1])
with open("/proc/self/comm", "w") as comm:
    comm.write("zolva_server")
got = []

class Anything(grpc.GenericRpcHandler):
    def service(self, details):
        def answer(request, context):
            got.append([details.method, request.hex()])
            return b""
        return grpc.unary_unary_rpc_method_handler(answer)

server = grpc.server(futures.ThreadPoolExecutor(4), handlers=[Anything()])
assert server.add_insecure_port(f"127.0.0.1:{port}") == port
server.start()
print("listening", flush=True)
sys.stdin.readline()
print(json.dumps(got), flush=True)
server.stop(0)
"""


def test_a_stand_in_after_the_check_gets_nothing(tmp_path):
    """The service stops while the tool waits at its key prompt, and an ordinary user's gRPC
    server takes the port: the key typed then goes nowhere, and the tool says it failed."""
    os.chmod(tmp_path, 0o755)
    machine = make_machine(tmp_path / "simhost", nvme=1, nvme_size=256 * MIB)
    srv = start_server(machine)
    sys.path.insert(0, str(SOURCE / "zolvactl" / "testing"))
    from pty_driver import PtyProgram  # noqa: E402
    stand_in = None
    try:
        with PtyProgram([CTL, "edit", "config", "sed", nqn(0), "--daemon-port", str(srv.port)],
                        env=dict(os.environ, ZOLVA_SIMHOST=str(machine))) as p:
            p.expect("Enter Key: ")
            assert stop_server(srv) == 0, srv.output()
            stand_in = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", GRPC_STAND_IN,
                                         str(srv.port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, cwd="/")
            line = stand_in.stdout.readline()
            assert line.strip() == "listening", line + stand_in.stderr.read()
            p.send(KEY + "\r")
            status = p.wait()
        stand_in.stdin.write("\n")
        stand_in.stdin.flush()
        got = json.loads(stand_in.stdout.readline())
    finally:
        if stand_in is not None:
            stand_in.kill()
            stand_in.wait()
        stop_server(srv)
    assert got == [], got
    assert status != 0 and "Edit config successfully" not in p.output, p.output
    assert "Edit config failed: " in p.output, p.output
