"""Self-encrypting drives under the administrator's hands: a locked drive is never made a drive
while its copy cannot be written, a key that fails is named with the drive's answer, and a
drive made with its key comes up again with its copy.

Each case has its own machine of two NVMe drives whose first drive is an Opal drive, locked,
with the password KEY."""

import json

import grpc
import pytest

from e2e_common import (api_call, ctl, make_machine, simhost, start_server, stop_server,
                        wait_until)

MIB = 1 << 20
KEY = "secret"
LOCKED_TEXT = "is locked: give its key with `zolvactl edit config sed` first"


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


def opal_locked(machine):
    """Whether drive 0 is locked: state.json's word once it changed, else host.json's (locked)."""
    state = json.loads((machine / "state.json").read_text())
    return state.get("opal_locked", {}).get("nvme0", True)


@pytest.fixture
def machine(tmp_path):
    root = make_machine(tmp_path / "simhost", nvme=2, nvme_size=256 * MIB)
    host = json.loads((root / "host.json").read_text())
    host["nvme"][0]["opal"] = {"password": KEY, "locked": True}
    (root / "host.json").write_text(json.dumps(host))
    return root


@pytest.fixture
def service(machine):
    started = []

    def start():
        srv = start_server(machine)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        assert stop_server(srv) == 0, srv.output()[-4000:]


def create_pd(srv, zvapi, guid):
    req = zvapi.PhysicalDriveCreateRequest(nvme_devs=[guid], pd_ids=[-1])
    code, details, reply = api_call(srv.port, "PhysicalDriveCreate", req,
                                    zvapi.PhysicalDriveCreateReply)
    assert code == grpc.StatusCode.OK, details
    (result,) = reply.pds
    return result


def give_key(srv, zvapi, guid, key):
    """ConfigEdit CT_SED of one key: the reply's zolva-warning text ("" without one)."""
    req = zvapi.ConfigEditRequest(type=zvapi.CT_SED)
    req.sed_conf.key_map[guid].range_key[0] = key
    with grpc.insecure_channel(f"127.0.0.1:{srv.port}",
                               options=[("grpc.enable_http_proxy", 0)]) as channel:
        stub = channel.unary_unary("/zvapi.ZolvaAPI/ConfigEdit",
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=zvapi.ConfigEditReply.FromString)
        _, call = stub.with_call(req, timeout=60)
        assert call.code() == grpc.StatusCode.OK, call.details()
        return dict(call.trailing_metadata() or ()).get("zolva-warning", "")


def pds(srv):
    r = ctl(srv.port, srv.machine, "list", "pd", "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    return {p["PdId"]: p["State"] for p in json.loads(r.stdout)["Result"] or []}


def test_a_locked_drive_without_key_is_refused_and_made_once_its_key_is_given(
        machine, service, zvapi):
    srv = service()
    refused = create_pd(srv, zvapi, nqn(0))
    assert refused.code == grpc.StatusCode.FAILED_PRECONDITION.value[0], refused
    assert refused.error_message == f"Device {nqn(0)} {LOCKED_TEXT}", refused
    assert pds(srv) == {}
    r = ctl(srv.port, machine, "create", "pd", nqn(0))
    assert r.returncode != 0 and LOCKED_TEXT in r.stdout + r.stderr, r
    assert opal_locked(machine) is True

    # With its key known, create unlocks the drive first and writes its copy.
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    made = create_pd(srv, zvapi, nqn(0))
    assert made.code == 0, made
    assert opal_locked(machine) is False
    assert pds(srv) == {made.pd_id: "UNCONFIGURED_GOOD"}
    # No power cycle under the running service: the machine refuses, and the drive stays open.
    r = simhost(machine, "reboot", check=False)
    assert r.returncode == 1 and "(the service is running?): stop it first" in r.stderr, r
    assert opal_locked(machine) is False
    assert stop_server(srv) == 0

    # Started again, and after a power cycle that locks it again: the copy is there.
    for power_cycle in (False, True):
        if power_cycle:
            simhost(machine, "reboot")
            assert opal_locked(machine) is True
        srv = service()
        assert pds(srv) == {made.pd_id: "UNCONFIGURED_GOOD"}, srv.output()[-4000:]
        assert "invalid metadata header" not in srv.output()
        assert "mark offline" not in srv.output()
        assert opal_locked(machine) is False
        assert stop_server(srv) == 0


def copy_header(machine):
    """The first 4096 bytes of drive 0's copy: its size rounded down to 4096, less 64 MiB."""
    image = machine / "images" / "nvme0.img"
    with open(image, "rb") as f:
        f.seek(image.stat().st_size // 4096 * 4096 - 64 * MIB)
        return f.read(4096)


def test_a_drive_whose_copy_never_landed_comes_up_with_its_copy(machine, service, zvapi):
    """A drive entry made while its copy could not be written (as an older build made a locked
    drive): once its key unlocks it at start, it serves and gets its copy, not taken offline."""
    srv = service()
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    made = create_pd(srv, zvapi, nqn(0))
    assert made.code == 0, made
    assert stop_server(srv) == 0
    assert copy_header(machine)[:15] == b"ZolvaTech Magic"
    image = machine / "images" / "nvme0.img"
    with open(image, "r+b") as f:
        f.seek(image.stat().st_size // 4096 * 4096 - 64 * MIB)
        f.write(bytes(4096))
    simhost(machine, "reboot")
    srv = service()
    assert pds(srv) == {made.pd_id: "UNCONFIGURED_GOOD"}, srv.output()[-4000:]
    assert "mark offline" not in srv.output()
    assert opal_locked(machine) is False
    assert stop_server(srv) == 0
    assert copy_header(machine)[:15] == b"ZolvaTech Magic"
    srv = service()
    assert pds(srv) == {made.pd_id: "UNCONFIGURED_GOOD"}, srv.output()[-4000:]
    assert "no metadata header written yet" not in srv.output()


def test_a_wrong_key_is_named_with_the_drive_answer(machine, service, zvapi):
    srv = service()
    assert give_key(srv, zvapi, nqn(0), "wrong") == ""  # not a drive in service yet
    refused = create_pd(srv, zvapi, nqn(0))
    assert refused.code == grpc.StatusCode.FAILED_PRECONDITION.value[0], refused
    assert refused.error_message.startswith(f'Failed to create PD with "{nqn(0)}": '), refused
    assert "1380" in refused.error_message and "refused the key" in refused.error_message
    assert pds(srv) == {}
    assert opal_locked(machine) is True


def test_a_key_edit_that_fails_to_unlock_a_present_drive_warns(machine, service, zvapi, tmp_path):
    srv = service()
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    made = create_pd(srv, zvapi, nqn(0))
    assert made.code == 0, made
    # A wrong key for the drive in service: stored (the call succeeds), and named.
    warning = give_key(srv, zvapi, nqn(0), "wrong")
    assert f"{nqn(0)} (PD{made.pd_id})" in warning, warning
    assert "does not unlock the drive" in warning and "1380" in warning, warning
    # The tool says it on standard error, and in its JSON envelope.
    keys = tmp_path / "keys"
    keys.write_text(f"{nqn(0)},wrong\n")
    r = ctl(srv.port, machine, "edit", "config", "sed", "file", str(keys), "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr.splitlines() == [warning, "Edit config successfully."], r.stderr
    assert json.loads(r.stdout) == {"ErrorCode": 0, "ErrorMessage": "",
                                    "Result": {"Warnings": [warning]}}, r.stdout
    # The right one again: nothing to say.
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    keys.write_text(f"{nqn(0)},{KEY}\n")
    r = ctl(srv.port, machine, "edit", "config", "sed", "file", str(keys), "--format", "json")
    assert (r.returncode, r.stderr) == (0, "Edit config successfully.\n"), r.stdout + r.stderr
    assert json.loads(r.stdout)["Result"] is None, r.stdout
    # A drive that is not self-encrypting is still named as such.
    other = create_pd(srv, zvapi, nqn(1))
    assert other.code == 0, other
    warning = give_key(srv, zvapi, nqn(1), "k")
    assert "is not a self-encrypting drive" in warning, warning


def give_key_answers(srv, zvapi, guid, key):
    """ConfigEdit CT_SED of one key: every zolva-warning value of the reply, in order."""
    req = zvapi.ConfigEditRequest(type=zvapi.CT_SED)
    req.sed_conf.key_map[guid].range_key[0] = key
    with grpc.insecure_channel(f"127.0.0.1:{srv.port}",
                               options=[("grpc.enable_http_proxy", 0)]) as channel:
        stub = channel.unary_unary("/zvapi.ZolvaAPI/ConfigEdit",
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=zvapi.ConfigEditReply.FromString)
        _, call = stub.with_call(req, timeout=60)
        assert call.code() == grpc.StatusCode.OK, call.details()
        return [v for k, v in (call.trailing_metadata() or ()) if k == "zolva-warning"]


def dgs(srv):
    r = ctl(srv.port, srv.machine, "list", "dg", "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    return {g["DgId"]: g["State"] for g in json.loads(r.stdout)["Result"] or []}


@pytest.mark.parametrize("case", ["alone", "member", "set-up fails"])
def test_a_drive_missing_for_its_wrong_key_comes_back_with_the_right_one(machine, service,
                                                                           zvapi, case):
    srv = service()
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    made = create_pd(srv, zvapi, nqn(0))
    assert made.code == 0, made
    if case == "member":
        assert create_pd(srv, zvapi, nqn(1)).code == 0
        r = ctl(srv.port, machine, "create", "dg", "-q", "-f", "RAID1", str(made.pd_id),
                str(1 - made.pd_id))
        assert r.returncode == 0, r.stdout + r.stderr
    give_key(srv, zvapi, nqn(0), "wrong")
    assert stop_server(srv) == 0
    # Powered off and on with the wrong key stored: the drive stays locked, and missing.
    simhost(machine, "reboot")
    srv = service()
    assert pds(srv)[made.pd_id] == "MISSING", srv.output()[-4000:]
    if case == "member":
        assert dgs(srv) == {0: "DEGRADED"}
        simhost(machine, "gpu", "rate", str(1 << 20))
    if case == "set-up fails":
        # The controller does not answer its set-up query once the key has unlocked it.
        simhost(machine, "fault", "add", "ioctl.0x42410", "--error", "31", "--count", "1")
    answers = give_key_answers(srv, zvapi, nqn(0), KEY)
    assert opal_locked(machine) is False
    name = f"{nqn(0)} (PD{made.pd_id})"
    if case == "set-up fails":
        assert len(answers) == 1 and answers[0].startswith(f"Warning: {name}: "), answers
        assert "restart the service to take it up" in answers[0], answers
        return
    assert len(answers) == 1 and answers[0].startswith(
        f"{name} is unlocked and back in service"), answers
    if case == "alone":
        assert pds(srv) == {made.pd_id: "UNCONFIGURED_GOOD"}, srv.output()[-4000:]
    else:
        # Its group takes it back: rebuilt, and whole again.
        wait_until("the member rebuilt", lambda: pds(srv)[made.pd_id] == "ONLINE"
                   and dgs(srv) == {0: "OPTIMAL"}, 60, srv.output)
    assert "SMART log cannot be read" not in srv.output()
