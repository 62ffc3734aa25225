"""The crash loop: random configuration changes on an 8-drive machine, each interrupted by a
SIGKILL of the service (every second one at a random moment, the others inside the save's
waves of copy writes: after the k-th write into a drive's metadata area, which the simulated
driver makes slow), then a restart that must show the configuration as it was before the
change or as the change makes it (nothing earlier lost), every virtual drive served again (its
disk present once, no refusal of the kernel driver), and every configuration copy on the
drives at the configuration file's epoch. After every third kill the configuration file is
lost first: `zolvactl restore config --auto` rebuilds it from the drives alone, and it must hold
the newest copy's epoch and the acknowledged state; the service then starts from it.

Bounded for `make test`: ZOLVA_CRASH_KILLS kills (default 20) within ZOLVA_CRASH_SECONDS
(default 180); ZOLVA_CRASH_SEED repeats a run (the seed is printed with a failure).
"""

import json
import os
import random
import subprocess
import threading
import time
import zlib
from pathlib import Path

import grpc
import pytest
from google.protobuf.message import DecodeError

from e2e_common import (CTL, api_call, free_port, make_machine, simhost, start_server,
                        stop_server, wait_until)

NVME_COUNT = 8
MIB = 1 << 20
NVME_SIZE = 256 * MIB
USABLE = NVME_SIZE - 64 * MIB  # where each drive's configuration copy begins
CONF = Path("fs/C/Program Files/Quorvantine/conf/zolva.conf")
MAGIC = b"ZolvaTech Magic\0"
KILLS = int(os.environ.get("ZOLVA_CRASH_KILLS", "20"))
SECONDS = float(os.environ.get("ZOLVA_CRASH_SECONDS", "180"))
SEED = int(os.environ.get("ZOLVA_CRASH_SEED", str(random.randrange(1 << 32))))
ANY = object()  # a value the change gives and the test cannot know (a new object's uuid)
# Each write into a drive's metadata area waits this long in the simulated driver: a save's two
# waves of copies then take some 150 ms, long enough to stop the service inside them.
COPY_WRITE_DELAY_MS = 40
RESTORE_EVERY = 3  # kills between two restores from the drives alone


def nqn(i):
    return f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}"


def view(config):
    """What a change may touch in a stored configuration."""
    return {
        "pd": {i: (p.guid, p.dg_id) for i, p in config.pd_map_v3.items()},
        "dg": {i: (g.uuid, g.mode, tuple(sorted(g.physical_drives_map.values())))
               for i, g in config.dg_map.items()},
        "vd": {(i, j): (v.uuid, v.block_num) for i, g in config.dg_map.items()
               for j, v in g.virtual_drives_map.items()},
        "hs": {k: tuple(sorted(v.pd_guids)) for k, v in config.hotspares.items() if v.pd_guids},
        "cc": (config.cc_conf.policy, config.cc_conf.schedule_mode),
    }


def matches(want, got):
    if want is ANY:
        return True
    if isinstance(want, dict):
        return isinstance(got, dict) and want.keys() == got.keys() and all(
            matches(want[k], got[k]) for k in want)
    if isinstance(want, tuple):
        return isinstance(got, tuple) and len(want) == len(got) and all(
            matches(a, b) for a, b in zip(want, got))
    return want == got


class Loop:
    def __init__(self, root, pb, rng):
        self.root = root
        self.pb = pb
        self.rng = rng
        self.server = start_server(root)

    def call(self, method, request, reply_type):
        return api_call(self.server.port, method, request, reply_type, timeout=60)

    def ok(self, method, request, reply_type):
        code, details, reply = self.call(method, request, reply_type)
        assert code == grpc.StatusCode.OK, (method, code, details, self.server.output()[-4000:])
        return reply

    def stored(self):
        config = self.pb.ZolvaConfig()
        config.ParseFromString((self.root / CONF).read_bytes())
        return config

    # ---- the changes: (name, method, request, reply type, predicted view) or None

    def free_pds(self, v):
        spares = {g for guids in v["hs"].values() for g in guids}
        return sorted(i for i, (guid, dg) in v["pd"].items() if dg < 0 and guid not in spares)

    def dg_create(self, v):
        free = self.free_pds(v)
        ids = [i for i in range(4) if i not in v["dg"]]
        if len(free) < 2 or not ids:
            return None
        pds = self.rng.sample(free, 2)
        want = json_copy(v)
        new = ids[0]
        want["dg"][new] = (ANY, self.pb.DGM_RAID1, tuple(sorted(v["pd"][i][0] for i in pds)))
        for i in pds:
            want["pd"][i] = (v["pd"][i][0], new)
        return ("DriveGroupCreate", self.pb.DriveGroupCreateRequest(mode=self.pb.DGM_RAID1,
                                                                    pd_ids=pds),
                self.pb.DriveGroupCreateReply, want)

    def dg_delete(self, v):
        empty = [g for g in v["dg"] if not any(k[0] == g for k in v["vd"])
                 and g not in v["hs"]]
        if not empty:
            return None
        g = self.rng.choice(empty)
        want = json_copy(v)
        del want["dg"][g]
        for i, (guid, dg) in v["pd"].items():
            if dg == g:
                want["pd"][i] = (guid, -1)
        return ("DriveGroupDelete", self.pb.DriveGroupDeleteRequest(dg_ids=[g]),
                self.pb.DriveGroupDeleteReply, want)

    def vd_create(self, v):
        groups = [g for g in v["dg"] if sum(k[0] == g for k in v["vd"]) < 2]
        if not groups:
            return None
        g = self.rng.choice(groups)
        vd = min(j for j in range(8) if (g, j) not in v["vd"])
        want = json_copy(v)
        want["vd"][(g, vd)] = (ANY, ANY)
        return ("VirtualDriveCreate", self.pb.VirtualDriveCreateRequest(dg_id=g, size=MIB),
                self.pb.VirtualDriveCreateReply, want)

    def vd_delete(self, v):
        if not v["vd"]:
            return None
        g = self.rng.choice(sorted({k[0] for k in v["vd"]}))
        vd = max(j for (i, j) in v["vd"] if i == g)  # the last one first
        want = json_copy(v)
        del want["vd"][(g, vd)]
        return ("VirtualDriveDelete", self.pb.VirtualDriveDeleteRequest(dg_id=g, vd_ids=[vd]),
                self.pb.VirtualDriveDeleteReply, want)

    def hotspare(self, v):
        """A drive outside the groups becomes a global spare, a spare of one or two groups, or
        (a spare already) no spare; an edit replaces the drive's whole assignment."""
        spares = {g for guids in v["hs"].values() for g in guids}
        outside = sorted(i for i, (guid, dg) in v["pd"].items() if dg < 0)
        if not outside:
            return None
        pd = self.rng.choice(outside)
        guid = v["pd"][pd][0]
        groups = sorted(v["dg"])
        values = ["global"] + [str(g) for g in groups]
        if len(groups) >= 2:
            values.append(",".join(str(g) for g in self.rng.sample(groups, 2)))
        if guid in spares:
            values += ["none"] * 2
        val = self.rng.choice(values)
        want = json_copy(v)
        for key in list(want["hs"]):
            left = tuple(g for g in want["hs"][key] if g != guid)
            if left:
                want["hs"][key] = left
            else:
                del want["hs"][key]
        keys = [] if val == "none" else [-1] if val == "global" else [int(g) for g in val.split(",")]
        for key in keys:
            want["hs"][key] = tuple(sorted(want["hs"].get(key, ()) + (guid,)))
        return ("PhysicalDriveEdit", self.pb.PhysicalDriveEditRequest(pd_id=pd, attr="hotspare",
                                                                     val=val),
                self.pb.PhysicalDriveEditReply, want)

    def cc_policy(self, v):
        pb = self.pb
        policy = pb.CCP_AUTO_FIX if v["cc"][0] != pb.CCP_AUTO_FIX else pb.CCP_STOP_ON_ERROR
        want = json_copy(v)
        want["cc"] = (policy, v["cc"][1])
        return ("CCSetPolicy", pb.CCSetPolicyRequest(policy=policy), pb.Void, want)

    def change(self, v):
        kinds = [self.dg_create, self.dg_delete, self.vd_create, self.vd_create, self.vd_delete,
                 self.hotspare, self.cc_policy]
        while True:
            made = self.rng.choice(kinds)(v)
            if made:
                return made

    # ---- after a restart

    def served(self, v):
        """Every VD of the view listed with its disk, and the machine holding each disk once."""
        pb = self.pb
        code, _, reply = self.call("VirtualDriveList", pb.VirtualDriveListRequest(all=True),
                                   pb.VirtualDriveListReply)
        if code != grpc.StatusCode.OK:
            return False
        listed = {(x.dg_id, x.vd_id): x.dev_path for x in reply.virtual_drives}
        state = json.loads((self.root / "state.json").read_text())
        disks = sorted(state.get("virtual_disks", {}))
        return sorted(listed) == sorted(v["vd"]) and all(
            p.startswith("\\\\.\\PHYSICALDRIVE") for p in listed.values()) and \
            disks == sorted(f"dg{g}-vd{j}" for g, j in v["vd"])

    def copy_epochs(self):
        """The epoch of every drive's valid copy (both CRCs right; a copy torn between its
        header and its configuration is left out, as the restore leaves it out)."""
        epochs = []
        for image in sorted((self.root / "images").glob("nvme*.img")):
            with open(image, "rb") as f:
                f.seek(USABLE)
                header = f.read(4096)
                if header[:16] != MAGIC or \
                        zlib.crc32(header[:64]) != int.from_bytes(header[64:68], "little"):
                    continue
                config = f.read(int.from_bytes(header[56:60], "little"))
            if zlib.crc32(config) != int.from_bytes(header[60:64], "little"):
                continue
            copy = self.pb.ZolvaConfig()
            copy.ParseFromString(config)
            epochs.append(copy.config_epoch)
        return epochs

    def restore_from_drives(self):
        """Loses the configuration file and rebuilds it with `zolvactl restore config --auto`
        (the service is down); returns the restored configuration."""
        (self.root / CONF).unlink()
        env = dict(os.environ, ZOLVA_SIMHOST=str(self.root), TZ="UTC")
        r = subprocess.run([CTL, "restore", "config", "--auto", "--daemon-port",
                            str(free_port())], env=env, capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        return self.stored()

    def copies_at(self, config):
        """(image, epoch) of every managed drive's copy that is not at the file's epoch."""
        off = []
        for _, pd in config.pd_map_v3.items():
            image = self.root / "images" / f"nvme{int(pd.guid[-6:])}.img"
            with open(image, "rb") as f:
                f.seek(USABLE)
                header = f.read(4096)
                if header[:16] != MAGIC:
                    off.append((image.name, "no copy"))
                    continue
                copy = self.pb.ZolvaConfig()
                try:  # the service may be writing it
                    copy.ParseFromString(f.read(int.from_bytes(header[56:60], "little")))
                except DecodeError:
                    off.append((image.name, "being written"))
                    continue
            if copy.config_epoch != config.config_epoch:
                off.append((image.name, copy.config_epoch, config.config_epoch))
        return off


def is_copy_write(line):
    """Whether a journal line is a write of the kernel driver into a drive's metadata area."""
    if b"IOCTL_PCI_INTERNAL_IO" not in line:
        return False
    result = json.loads(line)["result"]
    return result.get("type") == 1 and result.get("offset", 0) >= USABLE


def kill_in_copy_waves(server, journal, since, k, answer, limit=30):
    """Kills the service once the k-th copy write after journal offset `since` is journalled
    (or once the call has answered, or after `limit` seconds); returns the writes seen."""
    seen, pos, rest = 0, since, b""
    deadline = time.time() + limit
    with open(journal, "rb") as f:
        while seen < k and not answer and time.time() < deadline:
            f.seek(pos)
            chunk = f.read()
            pos += len(chunk)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()  # a line still being written
            seen += sum(is_copy_write(line) for line in lines)
            if seen < k:
                time.sleep(0.005)
    server.proc.kill()
    return seen


def json_copy(v):
    return {k: dict(x) if isinstance(x, dict) else x for k, x in v.items()}


def driver_refusals(journal, since):
    out = []
    with open(journal, "rb") as f:
        f.seek(since)
        for line in f:
            entry = json.loads(line)
            if entry.get("call") == "kdriver.ioctl" and entry["result"].get("error"):
                out.append(entry)
    return out


@pytest.fixture
def loop(tmp_path, zvapi):
    root = make_machine(tmp_path / "simhost", nvme=NVME_COUNT, nvme_size=NVME_SIZE)
    simhost(root, "set", f"kdriver.metadata_write_delay_ms={COPY_WRITE_DELAY_MS}")
    lp = Loop(root, zvapi, random.Random(SEED))
    pb = zvapi
    created = lp.ok("PhysicalDriveCreate",
                    pb.PhysicalDriveCreateRequest(nvme_devs=[nqn(i) for i in range(NVME_COUNT)]),
                    pb.PhysicalDriveCreateReply)
    assert [r.code for r in created.pds] == [0] * NVME_COUNT, created
    yield lp
    rc = stop_server(lp.server)
    assert rc == 0, lp.server.output()[-4000:]


def test_killed_changes_leave_the_configuration_before_or_after_and_every_vd_served(loop):
    deadline = time.time() + SECONDS
    journal = loop.root / "journal.jsonl"
    kills = 0
    while kills < KILLS and time.time() < deadline:
        before = view(loop.stored())
        method, request, reply_type, after = loop.change(before)
        answer = []
        # Each save writes a header and a configuration per drive (two waves of four drives).
        in_copies = kills % 2 == 1
        at_write = loop.rng.randrange(1, 2 * NVME_COUNT)
        since = journal.stat().st_size
        caller = threading.Thread(
            target=lambda: answer.append(loop.call(method, request, reply_type)), daemon=True)
        caller.start()
        if in_copies:
            seen = kill_in_copy_waves(loop.server, journal, since, at_write, answer)
        else:
            time.sleep(loop.rng.uniform(0, 0.4))
            loop.server.proc.kill()
        loop.server.proc.wait(30)
        caller.join(60)
        kills += 1
        what = f"seed {SEED}, kill {kills}: {method} {request}".replace("\n", " ")
        if in_copies:
            what += f" (killed after copy write {seen} of {at_write})"
        answered = answer and answer[0][0] == grpc.StatusCode.OK
        if kills % RESTORE_EVERY == 0:
            # The file is lost: the drives alone must give the newest configuration they hold,
            # which is the acknowledged one or (the change unanswered) the one before it.
            lost = loop.stored()
            epochs = loop.copy_epochs()
            restored = loop.restore_from_drives()
            got = view(restored)
            assert restored.config_epoch == max(epochs), f"{what}: {epochs} restored " \
                f"{restored.config_epoch}"
            assert got == before or matches(after, got), \
                f"{what}\nrestored from the drives\nbefore {before}\nwanted {after}\ngot {got}"
            if answered:
                assert matches(after, got), f"{what} answered OK but the drives give {got}"
            if restored.config_epoch == lost.config_epoch:
                assert got == view(lost), f"{what}: the file at the same epoch held {view(lost)}"
        since = journal.stat().st_size
        loop.server = start_server(loop.root)
        config = loop.stored()
        now = view(config)
        assert now == before or matches(after, now), \
            f"{what}\nbefore {before}\nwanted {after}\ngot {now}"
        if answered:  # a change answered as done is not lost
            assert matches(after, now), f"{what} answered OK but got {now}"
        wait_until(f"every VD served ({what})", lambda: loop.served(now), 60,
                   lambda: loop.server.output()[-4000:])
        assert driver_refusals(journal, since) == [], what
        # The start writes the configuration again: the copies follow the file.
        wait_until(f"every copy at the file's epoch ({what})",
                   lambda: loop.copies_at(loop.stored()) == [], 30,
                   lambda: f"{loop.copies_at(loop.stored())}\n{loop.server.output()[-3000:]}")
