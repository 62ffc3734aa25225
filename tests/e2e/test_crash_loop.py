"""The crash loop: random configuration changes on an 8-drive machine, each interrupted by a
SIGKILL of the service at a random moment, then a restart that must show the configuration
as it was before the change or as the change makes it (nothing earlier lost), every virtual
drive served again (its disk present once, no refusal of the kernel driver), and every
configuration copy on the drives at the configuration file's epoch.

Bounded for `make test`: ZOLVA_CRASH_KILLS kills (default 20) within ZOLVA_CRASH_SECONDS
(default 180); ZOLVA_CRASH_SEED repeats a run (the seed is printed with a failure).
"""

import json
import os
import random
import threading
import time
from pathlib import Path

import grpc
import pytest
from google.protobuf.message import DecodeError

from e2e_common import api_call, make_machine, start_server, stop_server, wait_until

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
        caller = threading.Thread(
            target=lambda: answer.append(loop.call(method, request, reply_type)), daemon=True)
        caller.start()
        time.sleep(loop.rng.uniform(0, 0.4))
        loop.server.proc.kill()
        loop.server.proc.wait(30)
        caller.join(60)
        kills += 1
        what = f"seed {SEED}, kill {kills}: {method} {request}".replace("\n", " ")
        since = journal.stat().st_size
        loop.server = start_server(loop.root)
        config = loop.stored()
        now = view(config)
        answered = answer and answer[0][0] == grpc.StatusCode.OK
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
