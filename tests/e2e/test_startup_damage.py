"""Start-up keeps every volume it can: a damaged file, a bad entry of the configuration or a
passing I/O error never takes the other groups and virtual drives down, and what is damaged is
kept for the administrator.

One machine is built once (five NVMe drives: DG0 RAID1 over PD0-PD1, DG1 RAID5 over PD2-PD4,
one VD each) and stopped; every case works on a copy of it, damages one thing, starts the
service and looks at what it serves."""

import json
import os
import re
import subprocess
import zlib
from pathlib import Path

import pytest

from e2e_common import (BIN, Server, api_call, ctl, free_port, make_machine, sealed_conf, simhost,
                        start_server, stop_server)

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


# ---- entries of zolva.conf that cannot be ------------------------------------------------------

def edit_conf(zvapi, machine, change):
    path = machine / CONF / "zolva.conf"
    conf = zvapi.ZolvaConfig()
    conf.ParseFromString(path.read_bytes())
    change(conf)
    path.write_bytes(sealed_conf(conf))
    return conf


def member_twice(c):
    c.dg_map[0].physical_drives_map[1] = c.dg_map[0].physical_drives_map[0]


def drive_in_two_groups(c):
    c.dg_map[1].physical_drives_map[0] = c.dg_map[0].physical_drives_map[0]


def raid5_of_one(c):
    g = c.dg_map[1]
    for pos in (1, 2):
        del g.physical_drives_map[pos]


def more_blocks_than_members_hold(c):
    c.dg_map[1].block_num = 1 << 28  # a TiB on three 256 MiB drives


def vd_beyond_the_group(c):
    c.dg_map[1].virtual_drives_map[0].block_num = c.dg_map[1].block_num * 2


def no_blocks(c):
    c.dg_map[1].block_num = 0


def unknown_drive_kind(c):
    c.pd_map_v3[2].pd_type = 99


@pytest.mark.parametrize("change,left_out", [
    (member_twice, 0), (drive_in_two_groups, 1), (raid5_of_one, 1),
    (more_blocks_than_members_hold, 1), (vd_beyond_the_group, 1), (no_blocks, 1),
    (unknown_drive_kind, 1)], ids=lambda v: getattr(v, "__name__", str(v)))
def test_an_impossible_group_is_left_out_and_the_other_starts(machine, service, zvapi, change,
                                                              left_out):
    written = edit_conf(zvapi, machine, change)
    srv = service()
    other = 1 - left_out
    # The group left out stays listed, offline; its VDs are not served.
    assert groups(srv) == {other: "OPTIMAL", left_out: "OFFLINE"}, srv.output()[-6000:]
    assert vds(srv) == {(other, 0): "OPTIMAL"}
    assert f"DG{left_out} is left out of service: " in srv.output()
    events = [e["Message"] for e in result(srv, "list", "event")]
    assert any(f"Drive Group {left_out} state has transitioned from unknown to offline" in m
               for m in events), events
    # Nothing of the entry is written back changed: the administrator can still mend it.
    assert stop_server(srv) == 0
    stored = zvapi.ZolvaConfig()
    stored.ParseFromString((machine / CONF / "zolva.conf").read_bytes())
    assert stored.dg_map[left_out] == written.dg_map[left_out]
    assert stored.pd_map_v3[2].pd_type == written.pd_map_v3[2].pd_type


def test_a_spare_that_is_a_group_member_is_not_used_as_one(machine, service, zvapi):
    def spare_member(c):
        c.hotspares[-1].pd_guids.append(c.dg_map[0].physical_drives_map[0])
    edit_conf(zvapi, machine, spare_member)
    srv = service()
    assert_all_served(srv)
    assert "not used as a spare" in srv.output()
    assert "HOTSPARE" not in set(pd_states(srv).values())


def test_a_group_the_driver_refuses_leaves_the_other_started(machine, service):
    simhost(machine, "fault", "add", "ioctl.0x42430", "--error", "1117", "--count", "1")
    srv = service()
    assert groups(srv) == {0: "OFFLINE", 1: "OPTIMAL"}, srv.output()[-6000:]
    assert vds(srv) == {(1, 0): "OPTIMAL"}
    assert "DG0 is left out of service: the kernel driver refused the group" in srv.output()


# ---- a configuration without a UUID ------------------------------------------------------------

def copy_offset(image):
    """Where the service puts a drive's copy: its size rounded down to 4096, less 64 MiB."""
    return image.stat().st_size // 4096 * 4096 - 64 * MIB


def zero_copy_uuids(machine):
    """Rewrites the header of every drive's copy without a UUID, as a build that kept none."""
    for image in sorted((machine / "images").iterdir()):
        with open(image, "r+b") as f:
            f.seek(copy_offset(image))
            header = bytearray(f.read(4096))
            if header[:15] != b"ZolvaTech Magic":
                continue
            header[40:56] = bytes(16)
            header[64:68] = zlib.crc32(bytes(header[:64])).to_bytes(4, "little")
            f.seek(copy_offset(image))
            f.write(header)


def stored(zvapi, machine):
    conf = zvapi.ZolvaConfig()
    conf.ParseFromString((machine / CONF / "zolva.conf").read_bytes())
    return conf


def no_uuid(c):
    c.uuid_low = 0
    c.uuid_high = 0


@pytest.mark.parametrize("form", [4, 3, 2, 0])
def test_a_configuration_without_uuid_keeps_every_drive(machine, service, zvapi, form):
    before = stored(zvapi, machine)

    def change(c):
        c.config_ver = form
        if form != 0:  # form 0: the format version alone was lost
            no_uuid(c)
    edit_conf(zvapi, machine, change)
    if form in (2, 3):
        zero_copy_uuids(machine)  # the copies an older build wrote carried none either
    for run in range(2):
        srv = service()
        assert_all_served(srv)
        assert set(pd_states(srv).values()) == {"ONLINE"}, srv.output()[-6000:]
        assert "mark offline" not in srv.output()
        assert stop_server(srv) == 0
        after = stored(zvapi, machine)
        assert (after.uuid_low, after.uuid_high) != (0, 0)
        if form in (0, 4):  # the UUID the drives carry stays
            assert (after.uuid_low, after.uuid_high) == (before.uuid_low, before.uuid_high)
        if run == 0:
            first = (after.uuid_low, after.uuid_high)
        assert (after.uuid_low, after.uuid_high) == first


# ---- drives without copies ---------------------------------------------------------------------

def test_fake_drives_are_not_checked_for_copies(machine, service, zvapi):
    srv = service()
    req = zvapi.PhysicalDriveCreateRequest(nvme_devs=["zolva.fake:a", "zolva.fake:b"],
                                           pd_ids=[-1, -1])
    code, details, reply = api_call(srv.port, "PhysicalDriveCreate", req,
                                    zvapi.PhysicalDriveCreateReply)
    assert [r.code for r in reply.pds] == [0, 0], details
    fakes = {r.pd_id for r in reply.pds}
    assert stop_server(srv) == 0
    srv = service()
    assert_all_served(srv)
    states = pd_states(srv)
    assert {states[i] for i in fakes} == {"UNCONFIGURED_GOOD"}, srv.output()[-4000:]
    assert "failed to read metadata header" not in srv.output()


# ---- a lost configuration file -----------------------------------------------------------------

def copy_areas(machine):
    """Each drive image's copy (header and configuration region) as bytes, by image name."""
    areas = {}
    for image in sorted((machine / "images").iterdir()):
        with open(image, "rb") as f:
            f.seek(copy_offset(image))
            area = f.read(4096 + 2 * MIB)
        if area[:15] == b"ZolvaTech Magic":
            areas[image.name] = area
    return areas


def uuid_text(header):
    """The header's UUID (bytes 40-55, lowest first) as 8-4-4-4-12 hexadecimal digits."""
    h = header[40:56].hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def test_a_lost_configuration_file_names_the_drives_that_carry_copies(machine, service):
    areas = copy_areas(machine)
    assert len(areas) == 5
    (uuid,) = {uuid_text(a) for a in areas.values()}
    (machine / CONF / "zolva.conf").unlink()
    srv = service()
    # A new installation's empty configuration serves; nothing of the copies is taken.
    assert result(srv, "list", "pd") == [] and result(srv, "list", "dg") == []
    warned = [line for line in srv.output().splitlines()
              if "zolva.conf does not exist" in line and "[warning]" in line]
    assert len(warned) == 1, srv.output()[-4000:]
    notices = [e["Message"] for e in result(srv, "list", "event", "-s", "warn")
               if "zolva.conf does not exist" in e["Message"]]
    assert len(notices) == 1, notices
    assert "`zolvactl restore config`" in notices[0]
    named = re.findall(r"\\\\\.\\PhysicalDrive\d+ \(config ([0-9a-f-]+)\)", notices[0])
    assert named == [uuid] * 5, notices[0]
    assert stop_server(srv) == 0
    assert copy_areas(machine) == areas  # read only: every copy byte for byte as it was


# ---- a damaged configuration file --------------------------------------------------------------

SEAL = b"\xfa\xff\xff\xff\x0f\x0cZCFC"  # the first 10 of the seal's 18 bytes at the file's end


def body_of(data):
    """The configuration bytes of a file the service wrote, without its seal."""
    assert data[-18:-8] == SEAL, data[-18:]
    return data[:-18]


def parsed(zvapi, data):
    conf = zvapi.ZolvaConfig()
    conf.ParseFromString(data)
    return conf


def bytes_appended(path, zvapi):
    with open(path, "ab") as f:
        f.write(b"x\n")


def uuid_bit_flipped(path, zvapi):
    """One bit of the UUID flipped in a sealed file: the seal no longer matches."""
    data = path.read_bytes()
    conf = parsed(zvapi, body_of(data))
    conf.uuid_high ^= 1 << 40
    path.write_bytes(conf.SerializeToString() + data[-18:])


def uuid_bit_flipped_unsealed(path, zvapi):
    """The same in a file without a seal (as builds before seals wrote it): no drive carries
    the UUID it names."""
    conf = parsed(zvapi, body_of(path.read_bytes()))
    conf.uuid_high ^= 1 << 40
    path.write_bytes(conf.SerializeToString())


def not_protobuf(path, zvapi):
    garbage(path)


def dangling_link(path, zvapi):
    path.unlink()
    path.symlink_to("zolva.conf.gone")


def looping_link(path, zvapi):
    path.unlink()
    path.symlink_to("zolva.conf")


def what_stands(path):
    return ("link", os.readlink(path)) if path.is_symlink() else ("file", path.read_bytes())


@pytest.mark.parametrize("damage", [bytes_appended, uuid_bit_flipped, uuid_bit_flipped_unsealed,
                                    not_protobuf, dangling_link, looping_link],
                         ids=lambda f: f.__name__)
def test_a_damaged_configuration_file_is_set_aside_and_the_copies_serve(machine, service, zvapi,
                                                                          damage):
    conf = machine / CONF / "zolva.conf"
    good = parsed(zvapi, body_of(conf.read_bytes()))
    damage(conf, zvapi)
    damaged = what_stands(conf)
    srv = service()
    # Every drive stays in service: the file was damaged, not the drives foreign.
    assert_all_served(srv)
    assert set(pd_states(srv).values()) == {"ONLINE"}, srv.output()[-6000:]
    out = srv.output()
    assert "mark offline" not in out and "UUID mismatch" not in out
    # The damaged file is kept as it was, under a name the log and an event give.
    kept = list((machine / CONF).glob("zolva.conf.damaged-*"))
    assert len(kept) == 1, sorted(p.name for p in (machine / CONF).iterdir())
    assert what_stands(kept[0]) == damaged
    assert re.search(r"The damaged file is kept as C:.*\\zolva\.conf\.damaged-\d{8}-\d{6}",
                     out), out[-4000:]
    notices = [e["Message"] for e in result(srv, "list", "event")
               if "zolva.conf was damaged" in e["Message"]]
    assert len(notices) == 1 and kept[0].name in notices[0], notices
    assert "`zolvactl edit config sed`" in notices[0]
    # The configuration the drives carry was written as a new, sealed file at once.
    assert not conf.is_symlink()
    taken = parsed(zvapi, body_of(conf.read_bytes()))
    assert (taken.uuid_low, taken.uuid_high) == (good.uuid_low, good.uuid_high)
    assert sorted(taken.dg_map) == [0, 1] and sorted(taken.pd_map_v3) == [0, 1, 2, 3, 4]
    assert stop_server(srv) == 0
    # The next start takes the new file: nothing more is damaged or set aside.
    srv = service()
    assert_all_served(srv)
    assert "zolva.conf was damaged" not in srv.output()
    assert len(list((machine / CONF).glob("zolva.conf.damaged-*"))) == 1


def test_a_damaged_configuration_file_without_copies_stops_naming_the_restore(machine):
    for image in sorted((machine / "images").iterdir()):
        with open(image, "r+b") as f:
            f.seek(copy_offset(image))
            f.write(bytes(4096))
    conf = machine / CONF / "zolva.conf"
    garbage(conf)
    srv = Server(machine, free_port())
    try:
        rc = srv.proc.wait(timeout=120)
        srv.reader.join(5)
        out = srv.output()
        assert rc == 247 and "Server listening on" not in out, out  # the start's -9
        assert "no drive carries a configuration copy" in out, out
        assert "Failed to initialize zolva config" in out
        assert "`zolvactl restore config`" in out
        # Nothing to take instead: the file stays where it is, for the next start to refuse.
        assert conf.read_bytes() == b"\xde\xad\xbe\xef" * 1024
        assert not list((machine / CONF).glob("zolva.conf.damaged-*"))
    finally:
        stop_server(srv)


# ---- an event store that is a looping link -----------------------------------------------------

def test_a_looping_event_store_link_is_set_aside_and_replaced(machine, service):
    store = machine / CONF / "event.db"
    store.unlink()
    store.symlink_to("event.db")
    srv = service()
    assert_all_served(srv)
    kept = list((machine / CONF).glob("event.db.damaged-*"))
    assert len(kept) == 1 and os.readlink(kept[0]) == "event.db", kept
    assert store.is_file() and not store.is_symlink()


def test_the_volumes_are_served_without_an_event_store(machine, service):
    store = machine / CONF / "event.db"
    store.unlink()
    store.symlink_to("event.db")
    # The store cannot be set aside either: there is no event store for this run.
    simhost(machine, "fault", "add", "MoveFileExA", "--error", "5", "--match", "*event.db")
    srv = service()
    assert_all_served(srv)
    assert "The service runs without its event store" in srv.output()
    r = ctl(srv.port, srv.machine, "list", "event", timeout=120)
    assert r.returncode != 0 and "Failed to retrieve events from Event DB" in r.stderr, (
        r.stdout, r.stderr)
    assert store.is_symlink()


def set_copy_header(image, change):
    """Changes the header of an image's copy; `change` edits the 4096 bytes in place."""
    with open(image, "r+b") as f:
        f.seek(copy_offset(image))
        header = bytearray(f.read(4096))
        assert header[:15] == b"ZolvaTech Magic"
        change(header)
        f.seek(copy_offset(image))
        f.write(header)


def test_copies_split_between_configs_leave_the_choice_to_the_administrator(machine, service,
                                                                           zvapi):
    conf = machine / CONF / "zolva.conf"
    uuid_bit_flipped_unsealed(conf, zvapi)  # no drive carries the file's UUID
    images = sorted((machine / "images").glob("nvme*.img"))
    assert len(images) == 5

    def other_uuid(header):
        header[40:56] = bytes(range(1, 17))
        header[64:68] = zlib.crc32(bytes(header[:64])).to_bytes(4, "little")

    def spoiled(header):  # no valid copy: the header's CRC no longer matches
        header[32] ^= 0xFF

    for image in images[2:4]:
        set_copy_header(image, other_uuid)
    set_copy_header(images[4], spoiled)
    # Two drives carry this machine's configuration, two another's: no one is carried by most.
    file_before = conf.read_bytes()
    areas_before = copy_areas(machine)
    srv = service()
    r = ctl(srv.port, srv.machine, "list", "pd", timeout=120)
    assert r.returncode == 14 and "Service not activated" in r.stdout + r.stderr, (
        r.stdout, r.stderr)
    out = srv.output()
    assert "no one config among the drives' copies can be taken" in out, out[-6000:]
    assert "`zolvactl restore config`" in out
    assert "mark offline" not in out
    assert stop_server(srv) == 0
    # Nothing was chosen for the administrator, and nothing was written.
    assert conf.read_bytes() == file_before
    assert not list((machine / CONF).glob("zolva.conf.damaged-*"))
    assert copy_areas(machine) == areas_before
