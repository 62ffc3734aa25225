"""Start-up keeps every volume it can: a damaged file, a bad entry of the configuration or a
passing I/O error never takes the other groups and virtual drives down, and what is damaged is
kept for the administrator.

One machine is built once (five NVMe drives: DG0 RAID1 over PD0-PD1, DG1 RAID5 over PD2-PD4,
one VD each) and stopped; every case works on a copy of it, damages one thing, starts the
service and looks at what it serves."""

import json
import subprocess
from pathlib import Path

import pytest

from e2e_common import BIN, ctl, make_machine, simhost, start_server, stop_server

MIB = 1 << 20
INSTALL = Path("fs/C/Program Files/Quorvantine")
CONF = INSTALL / "conf"
HEALTHY = {0: "OPTIMAL", 1: "OPTIMAL"}


def run_ctl(srv, *args):
    r = ctl(srv.port, srv.machine, *args, timeout=120)
    assert r.returncode == 0, (args, r.returncode, r.stdout, r.stderr, srv.output()[-4000:])
    return json.loads(r.stdout)["Result"] if "--format" in args else r


def result(srv, *args):
    return run_ctl(srv, *args, "--format", "json")


def groups(srv):
    return {g["DgId"]: g["State"] for g in result(srv, "list", "dg")}


def vds(srv):
    return {(v["DgId"], v["VdId"]): v["State"] for v in result(srv, "list", "vd")}


def pd_states(srv):
    return {p["PdId"]: p["State"] for p in result(srv, "list", "pd")}


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    root = make_machine(tmp_path_factory.mktemp("base") / "simhost", nvme=5, nvme_size=256 * MIB)
    l10n = root / INSTALL / "l10n"
    l10n.mkdir(parents=True, exist_ok=True)
    (l10n / "en-us.json").write_text((Path(BIN).parent / "share/l10n/en-us.json").read_text())
    srv = start_server(root)
    try:
        nqns = sorted(n["NQN"] for n in result(srv, "list", "nvme_drive"))
        assert len(nqns) == 5
        run_ctl(srv, "create", "pd", "-q", *nqns)
        run_ctl(srv, "create", "dg", "-q", "-f", "RAID1", "0-1")
        run_ctl(srv, "create", "dg", "-q", "-f", "RAID5", "2-4")
        run_ctl(srv, "create", "vd", "0", "64M", "-f")
        run_ctl(srv, "create", "vd", "1", "64M", "-f")
        assert groups(srv) == HEALTHY
    finally:
        assert stop_server(srv) == 0, srv.output()
    return root


@pytest.fixture
def machine(base, tmp_path):
    """A copy of the base machine for one case (image files stay sparse)."""
    root = tmp_path / "simhost"
    subprocess.run(["cp", "-a", "--sparse=always", str(base), str(root)], check=True)
    return root


@pytest.fixture
def service(machine):
    """Starts the service on the machine when called; stops it at the end of the case."""
    started = []

    def start():
        srv = start_server(machine)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        assert stop_server(srv) == 0, srv.output()[-4000:]


def assert_all_served(srv):
    assert groups(srv) == HEALTHY, srv.output()[-6000:]
    assert vds(srv) == {(0, 0): "OPTIMAL", (1, 0): "OPTIMAL"}


# ---- the event store and the localisation file ------------------------------------------------

def truncate(path):
    data = path.read_bytes()
    assert len(data) > 100
    path.write_bytes(data[:100])


def garbage(path):
    path.write_bytes(b"\xde\xad\xbe\xef" * 1024)


def directory(path):
    path.unlink()
    path.mkdir()
    (path / "left-here").write_text("x")


@pytest.mark.parametrize("damage", [truncate, garbage, directory], ids=lambda f: f.__name__)
def test_damaged_event_store_is_kept_aside_and_replaced(machine, service, damage):
    store = machine / CONF / "event.db"
    damage(store)
    before = store.read_bytes() if store.is_file() else None
    srv = service()
    assert_all_served(srv)
    kept = list((machine / CONF).glob("event.db.damaged-*"))
    assert len(kept) == 1, sorted(p.name for p in (machine / CONF).iterdir())
    if before is None:
        assert (kept[0] / "left-here").read_text() == "x"
    else:
        assert kept[0].read_bytes() == before
    assert store.is_file()
    details = [e["Message"] for e in result(srv, "list", "event", "-s", "warn")]
    assert any("event database was damaged" in d and kept[0].name in d for d in details), details


@pytest.mark.parametrize("text", ["{ broken", '{"qv.raid.pd.created": {"code": "x"}}'],
                         ids=["syntax", "types"])
def test_damaged_localisation_file_is_reported_and_the_builtin_catalogue_serves(
        machine, service, text):
    l10n = machine / INSTALL / "l10n" / "en-us.json"
    l10n.write_text(text)
    srv = service()
    assert_all_served(srv)
    assert "Parsing L10N json file failed" in srv.output()
    assert l10n.read_text() == text


# ---- passing I/O errors -----------------------------------------------------------------------

def test_passing_read_errors_of_the_copies_cost_no_drive(machine, service):
    simhost(machine, "fault", "add", "ioctl.0x4246C", "--error", "1117", "--count", "3")
    srv = service()
    assert_all_served(srv)
    assert set(pd_states(srv).values()) == {"ONLINE"}


def test_unreadable_copies_leave_drives_out_for_one_run_only(machine, service, zvapi):
    simhost(machine, "fault", "add", "ioctl.0x4246C", "--error", "1117", "--count", "100000")
    srv = service()
    assert set(pd_states(srv).values()) == {"MISSING"}, srv.output()[-4000:]
    assert stop_server(srv) == 0
    stored = zvapi.ZolvaConfig()
    stored.ParseFromString((machine / CONF / "zolva.conf").read_bytes())
    disabled = [pd.pd_id for pd in stored.pd_map_v3.values() if pd.flags & zvapi.PDF_DISABLED]
    assert disabled == []
    simhost(machine, "fault", "clear")
    srv = service()
    assert_all_served(srv)
    assert set(pd_states(srv).values()) == {"ONLINE"}
