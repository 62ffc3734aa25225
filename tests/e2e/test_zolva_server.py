"""End-to-end tests of zolva_server on a fresh simulated machine."""

import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import grpc
import pytest

from e2e_common import (SERVER, SIMHOST, Server, compile_schema, ctl, free_port, make_machine,
                        server_env, wait_until)

REFLECTION_PROTO = "/usr/share/grpc-proto"


@pytest.fixture(scope="module")
def reflection_pb2(tmp_path_factory):
    out = str(tmp_path_factory.mktemp("reflection"))
    # Compiled as a top-level module: a "grpc" package of its own would shadow grpcio.
    subprocess.run(["protoc", "-I", REFLECTION_PROTO + "/grpc/reflection/v1alpha",
                    "--python_out", out, "reflection.proto"], check=True)
    sys.path.insert(0, out)
    import reflection_pb2 as module  # noqa: E402
    return module


@pytest.fixture
def machine(tmp_path):
    return make_machine(tmp_path / "simhost")


@pytest.fixture
def server(machine):
    srv = Server(machine, free_port())
    srv.wait_for("Server listening on")
    yield srv
    if srv.proc.poll() is None:
        srv.stop()


# A stop grace far longer than these tests wait: a stop that waited for the grace instead of
# ending at once would be seen as one that takes longer than half of it.
LONG_GRACE = 240


@pytest.fixture
def long_grace_server(machine):
    srv = Server(machine, free_port(), ZOLVA_SHUTDOWN_GRACE_S=str(LONG_GRACE))
    srv.wait_for("Server listening on")
    yield srv
    if srv.proc.poll() is None:
        srv.stop(signal.SIGKILL)


def channel(port):
    return grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.enable_http_proxy", 0)])


def decode_types(notice):
    """The `types` of a ResourceChangeInfo (field 1, repeated enum, packed or not)."""
    def varint(data, at):
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, at
    types, at = [], 0
    while at < len(notice):
        key, at = varint(notice, at)
        assert key >> 3 == 1, notice
        if key & 7 == 0:
            value, at = varint(notice, at)
            types.append(value)
        else:
            assert key & 7 == 2, notice
            length, at = varint(notice, at)
            end = at + length
            while at < end:
                value, at = varint(notice, at)
                types.append(value)
    return types


class ChangeStream:
    """An open ListenResourceChange stream; its notices are read into a queue."""

    def __init__(self, port):
        self.channel = channel(port)
        listen = self.channel.unary_stream("/zvapiv2.ZolvaAPIV2/ListenResourceChange",
                                           request_serializer=lambda b: b,
                                           response_deserializer=lambda b: b)
        self.call = listen(b"")
        self.notices = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for notice in self.call:
                self.notices.put(decode_types(notice))
        except grpc.RpcError:
            pass
        self.notices.put(None)

    def next(self, timeout):
        try:
            return self.notices.get(timeout=timeout)
        except queue.Empty:
            return "nothing"

    def close(self):
        self.call.cancel()
        self.channel.close()


# ResourceType numbers of the change notices.
ZOLVA_PD, ZOLVA_DG, ZOLVA_VD, ZOLVA_CC = 0, 1, 2, 8


def create_raid1_group(port, machine):
    for serial in ("SIMNVME000000", "SIMNVME000001"):
        nqn = "nqn.2024-01.org.simhost:nvme:" + serial
        run = ctl(port, machine, "create", "physical_drive", nqn)
        assert run.returncode == 0, run.stdout + run.stderr
    run = ctl(port, machine, "create", "drive_group", "RAID1", "0", "1")
    assert run.returncode == 0, run.stdout + run.stderr


def test_version_mode_prints_the_version_alone_and_logs_to_stderr(tmp_path):
    env = dict(os.environ, ZOLVA_SIMHOST=str(tmp_path / "none"))
    run = subprocess.run([SERVER, "-V"], env=env, capture_output=True, text=True, timeout=30)
    assert run.returncode == 0
    lines = run.stdout.splitlines()
    assert len(lines) == 1 and lines[0].strip(), run.stdout
    assert "startup" not in lines[0] and "Cannot open" not in lines[0]
    assert "========ZolvaServer startup!========" in run.stderr
    # Without a machine there is no log file: the console takes over, said once.
    assert run.stderr.count("Cannot open log file") == 1


# A machine where nothing made the log folder (or the install folder) yet: the service makes it,
# administrators only from the start, and opens its log there without a word about the folder.
@pytest.mark.parametrize("removed", ["logs", "."])
def test_a_missing_log_folder_is_made_for_administrators(machine, removed):
    base = machine / "fs/C/Program Files/Quorvantine"
    shutil.rmtree(base / removed)
    run = subprocess.run([SERVER, "-v"], env=dict(os.environ, ZOLVA_SIMHOST=str(machine)),
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert (base / "logs").stat().st_mode & 0o777 == 0o700
    assert "========ZolvaServer startup!========" in (base / "logs/zolva_server.log").read_text()
    assert "log folder" not in run.stderr and "Cannot open" not in run.stderr, run.stderr


USAGE = "usage: zolva_server [install | uninstall | -v | debug | -p PORT]\n"


@pytest.mark.parametrize("args", [["--help"], ["--Help", "debug"]])
def test_help_prints_the_usage_alone(machine, args):
    env = server_env(machine, free_port())
    run = subprocess.run([SERVER, *args], env=env, capture_output=True, text=True, timeout=30)
    assert (run.returncode, run.stderr) == (0, ""), run.stdout + run.stderr
    assert run.stdout.startswith(USAGE) and "  debug " in run.stdout, run.stdout
    # Nothing logged either: the log file is not even made.
    assert not (machine / "fs/C/Program Files/Quorvantine/logs/zolva_server.log").exists()


@pytest.mark.parametrize("args", [["-h"], ["serve"], ["-p"], [""]])
def test_an_argument_that_names_no_mode_gets_the_usage(machine, args):
    env = server_env(machine, free_port())
    run = subprocess.run([SERVER, *args], env=env, capture_output=True, text=True, timeout=30)
    assert run.returncode == 2, run.stdout + run.stderr
    assert "\n" + USAGE in run.stderr
    assert run.stdout == ""
    assert "debug" in run.stderr and "StartServiceCtrlDispatcher" not in run.stdout + run.stderr


def test_console_server_answers_tool_health_and_reflection(server, machine, reflection_pb2):
    version = ctl(server.port, machine, "version")
    assert version.returncode == 0, version.stderr + version.stdout
    assert "zolva_server version:" in version.stdout
    assert "Quorvantine" in version.stdout.split("zolva_server version:")[1].splitlines()[0]

    ch = channel(server.port)
    check = ch.unary_unary("/grpc.health.v1.Health/Check",
                           request_serializer=lambda b: b, response_deserializer=lambda b: b)
    assert check(b"", timeout=10) == b"\x08\x01"  # status SERVING

    pb = reflection_pb2
    info = ch.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                            request_serializer=pb.ServerReflectionRequest.SerializeToString,
                            response_deserializer=pb.ServerReflectionResponse.FromString)
    replies = list(info(iter([
        pb.ServerReflectionRequest(list_services=""),
        pb.ServerReflectionRequest(file_containing_symbol="zvapi.ZolvaAPI"),
    ]), timeout=60))
    names = [s.name for s in replies[0].list_services_response.service]
    assert "zvapi.ZolvaAPI" in names and "zvapiv2.ZolvaAPIV2" in names
    assert "grpc.health.v1.Health" in names

    from google.protobuf import descriptor_pb2
    files = [descriptor_pb2.FileDescriptorProto.FromString(b)
             for b in replies[1].file_descriptor_response.file_descriptor_proto]
    api = next(f for f in files if f.name == "zolvaapi.proto")
    service = next(s for s in api.service if s.name == "ZolvaAPI")
    methods = [m.name for m in service.method]
    # Every method of the schema, in its order: the served descriptor is the schema's.
    schema = compile_schema().DESCRIPTOR.services_by_name["ZolvaAPI"]
    assert methods == [m.name for m in schema.methods]
    assert methods[:3] == ["Version", "Ping", "ServiceStatus"]


def test_interrupt_with_an_open_change_stream_stops_in_bounded_time(long_grace_server):
    server = long_grace_server
    ch = channel(server.port)
    listen = ch.unary_stream("/zvapiv2.ZolvaAPIV2/ListenResourceChange",
                             request_serializer=lambda b: b, response_deserializer=lambda b: b)
    stream = listen(b"")
    time.sleep(0.5)  # the stream is open on the server
    started = time.time()
    rc = server.stop(signal.SIGINT, timeout=LONG_GRACE + 60)
    # The stop ends the stream: it does not wait out the grace as for a call in progress.
    assert time.time() - started < LONG_GRACE / 2, server.output()
    assert rc == 0, server.output()
    out = server.output()
    assert "Shutting down..." in out
    with pytest.raises(grpc.RpcError):
        for _ in stream:
            pass


@pytest.mark.parametrize("peer", ["idle client", "silent http2 peer"])
def test_interrupt_is_not_held_up_by_connections_without_a_call(long_grace_server, peer):
    """A connection that carries no call is closed at once by the stop: an idle client channel,
    or a peer that opened HTTP/2 and never answers the server's closing ping. Held up, the stop
    would wait out the (long) grace."""
    server = long_grace_server
    if peer == "idle client":
        held = channel(server.port)
        grpc.channel_ready_future(held).result(timeout=30)
    else:
        held = socket.create_connection(("127.0.0.1", server.port))
        held.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(9))  # preface, empty SETTINGS
    try:
        time.sleep(0.3)  # the connection is open on the server
        started = time.time()
        server.proc.send_signal(signal.SIGINT)
        server.wait_for("Shutting down...", timeout=LONG_GRACE + 60)
        rc = server.stop(signal.SIGINT, timeout=LONG_GRACE + 60)
        stopped = time.time() - started
    finally:
        held.close()
    assert rc == 0, server.output()
    assert stopped < LONG_GRACE / 2, (stopped, server.output())


def test_port_in_use_or_out_of_range_fails_with_a_reason(server, tmp_path):
    # On a machine of its own: a second service on the first one's machine stops earlier.
    other = make_machine(tmp_path / "other")
    for port in (server.port, 70000):
        second = Server(other, port)
        rc = second.proc.wait(60)
        second.reader.join(5)
        assert rc != 0, second.output()
        assert "Failed to start API server on 127.0.0.1:%d" % port in second.output()
    # The busy port is named with the system's reason.
    busy = Server(other, server.port)
    busy.proc.wait(60)
    busy.reader.join(5)
    assert re.search(r"Failed to start API server on 127\.0\.0\.1:%d: .*Address already in use"
                     % server.port, busy.output()), busy.output()


def test_install_and_uninstall_write_and_remove_the_unit(tmp_path, machine):
    env = dict(os.environ, ZOLVA_ROOT=str(tmp_path / "root"), ZOLVA_SIMHOST=str(machine))
    unit = tmp_path / "root" / "etc" / "systemd" / "system" / "ZolvaServer.service"
    unit.parent.mkdir(parents=True)
    run = subprocess.run([SERVER, "install"], env=env, capture_output=True, text=True, timeout=30)
    assert run.returncode == 0 and unit.exists(), run.stdout + run.stderr
    assert "Zolva service installed" in run.stdout
    text = unit.read_text()
    assert "Type=notify" in text and SERVER.split("/")[-1] in text
    run = subprocess.run([SERVER, "uninstall"], env=env, capture_output=True, text=True,
                         timeout=30)
    assert "Service deleted successfully" in run.stdout
    assert "Zolva service uninstalled" in run.stdout
    assert run.returncode == 0
    assert not unit.exists()
    # Failures exit non-zero, with the reason and without the confirmation.
    run = subprocess.run([SERVER, "uninstall"], env=env, capture_output=True, text=True,
                         timeout=30)
    assert run.returncode != 0, run.stdout + run.stderr
    assert "OpenService failed (1060)" in run.stdout
    assert "Zolva service uninstalled" not in run.stdout
    for _ in range(2):
        run = subprocess.run([SERVER, "install"], env=env, capture_output=True, text=True,
                             timeout=30)
    assert run.returncode != 0, run.stdout + run.stderr
    assert "CreateService failed: 1073" in run.stdout
    assert "Zolva service installed" not in run.stdout


def test_dispatcher_without_notify_socket_reports_1063(machine):
    env = server_env(machine, free_port())
    run = subprocess.run([SERVER], env=env, capture_output=True, text=True, timeout=30)
    assert run.returncode == 0
    assert "StartServiceCtrlDispatcher failed: 1063" in run.stdout


def test_dispatcher_reports_start_and_stop_to_the_notify_socket(tmp_path, machine):
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(60)
    port = free_port()
    srv = Server(machine, port, args=("-p", str(port)), NOTIFY_SOCKET=path)
    try:
        messages = []
        while not any("READY=1" in m for m in messages):
            messages.append(sock.recv(4096).decode())
        assert "STATUS=start pending" in messages[0]
        srv.proc.send_signal(signal.SIGTERM)
        while not any("STATUS=stopped" in m for m in messages):
            messages.append(sock.recv(4096).decode())
        assert any("STOPPING=1" in m for m in messages)
        assert srv.proc.wait(60) == 0, srv.output()
    finally:
        if srv.proc.poll() is None:
            srv.stop(signal.SIGKILL)
        sock.close()


def v1_call(port, method, request):
    """One raw ZolvaAPI call (serialised request bytes); the reply bytes."""
    ch = channel(port)
    try:
        call = ch.unary_unary("/zvapi.ZolvaAPI/" + method, request_serializer=lambda b: b,
                              response_deserializer=lambda b: b)
        return call(request, timeout=30)
    finally:
        ch.close()


def test_v1_change_wakes_an_open_change_stream_with_the_merged_types(server):
    # CCSetPolicyRequest{policy}: field 1; CCP_STOP_ON_ERROR 1, CCP_AUTO_FIX 2.
    # A change while no stream is open is lost: a stream opened afterwards stays quiet.
    v1_call(server.port, "CCSetPolicy", b"\x08\x02")
    stream = ChangeStream(server.port)
    try:
        assert stream.next(timeout=2.5) == "nothing"
        # A configuration save reports its four kinds together, in one notice.
        v1_call(server.port, "CCSetPolicy", b"\x08\x01")
        assert stream.next(timeout=60) == [ZOLVA_PD, ZOLVA_DG, ZOLVA_VD, ZOLVA_CC]
        # The stream stays open for the next change (CCSetExcludedDGsRequest{dg_ids: [0]}).
        v1_call(server.port, "CCSetExcludedDGs", b"\x0a\x01\x00")
        assert stream.next(timeout=60) == [ZOLVA_PD, ZOLVA_DG, ZOLVA_VD, ZOLVA_CC]
    finally:
        stream.close()


def notify_socket(tmp_path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = str(tmp_path / "notify.sock")
    sock.bind(path)
    sock.settimeout(60)
    return sock, path


def receive_until(sock, text, messages):
    while not any(text in m for m in messages):
        messages.append(sock.recv(4096).decode())
    return messages


def test_preshutdown_reports_progress_then_takes_the_stop_path(tmp_path, machine):
    sock, path = notify_socket(tmp_path)
    port = free_port()
    srv = Server(machine, port, args=("-p", str(port)), NOTIFY_SOCKET=path,
                 ZOLVA_PRESHUTDOWN_STEP_MS="20")
    try:
        messages = receive_until(sock, "READY=1", [])
        ready = len(messages)
        srv.proc.send_signal(signal.SIGPWR)
        receive_until(sock, "STATUS=stopped", messages)
        assert srv.proc.wait(60) == 0, srv.output()
    finally:
        if srv.proc.poll() is None:
            srv.stop(signal.SIGKILL)
        sock.close()
    after = messages[ready:]
    pending = [m for m in after if "STATUS=stop pending" in m]
    # At once, then 20 more; then the stop path's own report with its longer wait hint.
    assert [m.split("EXTEND_TIMEOUT_USEC=")[1].strip() for m in pending] == \
        ["60000000"] * 21 + ["120000000"], after
    assert all(m.startswith("STOPPING=1\n") for m in pending), after
    points = [int(re.search(r"check point (\d+)", m).group(1)) for m in pending]
    assert points == sorted(set(points)) and points[0] > 0, points
    assert after[len(pending)].startswith("STATUS=stopped"), after
    assert "Shutting down..." in srv.output()


@pytest.mark.parametrize("mode", ["console", "service"])
def test_stop_is_refused_while_the_gpu_has_asserted(tmp_path, machine, mode):
    port = free_port()
    sock = None
    if mode == "console":
        srv = Server(machine, port)
        srv.wait_for("Server listening on")
    else:
        sock, path = notify_socket(tmp_path)
        srv = Server(machine, port, args=("-p", str(port)), NOTIFY_SOCKET=path)
        receive_until(sock, "READY=1", [])
    try:
        create_raid1_group(port, machine)  # the GPU kernels run for a drive group
        run = subprocess.run([SIMHOST, "gpu", "assert", "assert from the test"],
                             env=dict(os.environ, ZOLVA_SIMHOST=str(machine)),
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stdout + run.stderr
        srv.wait_for("assert from the test")
        srv.proc.send_signal(signal.SIGINT if mode == "console" else signal.SIGTERM)
        srv.wait_for("GPU Asserted: Force shutdown required.")
        if mode == "console":
            srv.wait_for("prepare shutdown failed")
        else:
            # Nothing was reported, and an interrogation still finds the service running.
            sock.settimeout(1.5)
            with pytest.raises(socket.timeout):
                sock.recv(4096)
            sock.settimeout(30)
            srv.proc.send_signal(signal.SIGUSR1)
            assert sock.recv(4096).decode() == "READY=1\nSTATUS=running\n"
        time.sleep(0.5)
        assert srv.proc.poll() is None, srv.output()
        version = ctl(port, machine, "version")
        assert version.returncode == 0, version.stdout + version.stderr
        assert "Shutting down..." not in srv.output()
    finally:
        srv.stop(signal.SIGKILL)
        if sock is not None:
            sock.close()


def test_service_stop_goes_ahead_of_queued_device_events(tmp_path, machine):
    """A stop in service mode is taken before the device events queued ahead of it: a drive
    deletion holds the service (its driver switch runs a slow command), five driver events
    arrive meanwhile (the first one waits for the service, the others wait behind it), then
    SIGTERM. The four waiting events are dropped, never handled."""
    sock, path = notify_socket(tmp_path)
    port = free_port()
    srv = Server(machine, port, args=("-p", str(port)), NOTIFY_SOCKET=path)
    try:
        receive_until(sock, "READY=1", [])
        nqn = "nqn.2024-01.org.simhost:nvme:SIMNVME000000"
        run = ctl(port, machine, "create", "pd", "-q", nqn)
        assert run.returncode == 0, run.stdout + run.stderr
        # The driver switch runs "diskperf.exe -N", two "taskkill" and "diskperf.exe -Y": a long
        # run of the second "taskkill" holds the service (the switch back to the inbox driver
        # runs within the deletion, which holds the service throughout). "?" stands for the "*"
        # of the command line.
        host_json = machine / "host.json"
        host = json.loads(host_json.read_text())
        host.setdefault("commands", []).insert(0, {"match": "taskkill /F /IM wmiapsrv?*",
                                                   "delay_ms": 15000})
        host_json.write_text(json.dumps(host))
        journal = machine / "journal.jsonl"
        seen = journal.stat().st_size if journal.exists() else 0
        delete = threading.Thread(target=ctl, args=(port, machine, "delete", "pd", "0"),
                                  kwargs={"timeout": 120})
        delete.start()

        def switching():
            with open(journal, "rb") as f:
                f.seek(seen)
                return b'"command":"taskkill /F /IM taskmgr' in f.read()
        wait_until("the driver switch", switching, detail=srv.output)
        env = dict(os.environ, ZOLVA_SIMHOST=str(machine))
        for i in range(5):
            subprocess.run([SIMHOST, "driver-event", "3", f"nqn.test:ev{i}"], env=env,
                           check=True, capture_output=True, timeout=60)
        srv.wait_for("ZOLVA event 3 nqn nqn.test:ev0")

        def all_delivered():
            # The service's own record of each event taken in (its notification callback has
            # returned): the stop must come after all five, not overtake the last on its way.
            with open(journal, "rb") as f:
                f.seek(seen)
                lines = [json.loads(line) for line in f.read().splitlines()
                         if b'"notify.delivered"' in line]
            return sum(1 for line in lines
                       if line["pid"] == srv.proc.pid and line["result"]["callbacks"] > 0
                       and b"nqn.test:ev".hex() in line["args"]["data"]) >= 5
        wait_until("the five events delivered", all_delivered, detail=srv.output)
        srv.proc.send_signal(signal.SIGTERM)
        receive_until(sock, "STATUS=stopped", [])
        assert srv.proc.wait(120) == 0, srv.output()
        delete.join(120)
    finally:
        if srv.proc.poll() is None:
            srv.stop(signal.SIGKILL)
        sock.close()
    out = srv.output()
    assert "4 device events dropped: the service stops" in out, out[-6000:]
    assert not any(f"nqn.test:ev{i}" in out for i in range(1, 5)), out[-6000:]


def test_an_undecodable_request_answers_13_and_the_log_names_the_field(server, machine):
    # PhysicalDriveCreate with nvme_devs = "\xff": not UTF-8, so the request cannot be parsed.
    with grpc.insecure_channel(f"127.0.0.1:{server.port}",
                               options=[("grpc.enable_http_proxy", 0)]) as channel:
        call = channel.unary_unary("/zvapi.ZolvaAPI/PhysicalDriveCreate",
                                   request_serializer=lambda raw: raw,
                                   response_deserializer=lambda raw: raw)
        with pytest.raises(grpc.RpcError) as refused:
            call(bytes.fromhex("0a01ff"), timeout=60)
    assert refused.value.code() == grpc.StatusCode.INTERNAL
    field = "zvapi.PhysicalDriveCreateRequest.nvme_devs"
    # The answer says why: the call, and the protobuf runtime's words for the field.
    details = refused.value.details()
    assert details.startswith("The request of /zvapi.ZolvaAPI/PhysicalDriveCreate cannot be "
                              "decoded: ") and field in details and "invalid UTF-8" in details, \
        details
    # Bytes cut short: the runtime says nothing, the answer still names the call.
    with grpc.insecure_channel(f"127.0.0.1:{server.port}",
                               options=[("grpc.enable_http_proxy", 0)]) as channel:
        call = channel.unary_unary("/zvapi.ZolvaAPI/PhysicalDriveCreate",
                                   request_serializer=lambda raw: raw,
                                   response_deserializer=lambda raw: raw)
        with pytest.raises(grpc.RpcError) as refused:
            call(bytes.fromhex("0a056162"), timeout=60)
    assert (refused.value.code(), refused.value.details()) == (
        grpc.StatusCode.INTERNAL,
        "The request of /zvapi.ZolvaAPI/PhysicalDriveCreate cannot be decoded as its message")
    log = machine / "fs/C/Program Files/Quorvantine/logs/zolva_server.log"
    deadline = time.time() + 30
    while field not in log.read_text(errors="replace"):
        assert time.time() < deadline, log.read_text(errors="replace")[-3000:]
        time.sleep(0.2)
    assert "invalid UTF-8" in log.read_text(errors="replace")
    # The service carries on.
    assert ctl(server.port, machine, "version").returncode == 0
