"""Self-encrypting drives under the administrator's hands: a locked drive is never made a drive
while its copy cannot be written, a key that fails is named with the drive's answer, and a
drive made with its key comes up again with its copy.

Each case has its own machine of two NVMe drives whose first drive is an Opal drive, locked,
with the password KEY."""

import json

import grpc
import pytest

from e2e_common import api_call, ctl, make_machine, simhost, start_server, stop_server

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


def test_a_key_edit_that_fails_to_unlock_a_present_drive_warns(machine, service, zvapi):
    srv = service()
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    made = create_pd(srv, zvapi, nqn(0))
    assert made.code == 0, made
    # A wrong key for the drive in service: stored (the call succeeds), and named.
    warning = give_key(srv, zvapi, nqn(0), "wrong")
    assert f"{nqn(0)} (PD{made.pd_id})" in warning, warning
    assert "does not unlock the drive" in warning and "1380" in warning, warning
    # The right one again: nothing to say.
    assert give_key(srv, zvapi, nqn(0), KEY) == ""
    # A drive that is not self-encrypting is still named as such.
    other = create_pd(srv, zvapi, nqn(1))
    assert other.code == 0, other
    warning = give_key(srv, zvapi, nqn(1), "k")
    assert "is not a self-encrypting drive" in warning, warning
