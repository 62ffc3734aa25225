"""Special files in the installation folders never hold a program: a FIFO (no writer, no
reader) or a link to /dev/zero standing where the service or the tool reads or writes one of
its files. The service either starts and serves (the file left out as damaged, or set aside
and replaced) or, for the configuration file it cannot do without, stops with a clear error;
the tool runs to its end."""

import os
import stat
import subprocess
from pathlib import Path

import pytest

from e2e_common import BIN, Server, ctl, free_port, make_machine, stop_server

INSTALL = Path("fs/C/Program Files/Quorvantine")
# How long a start or a tool run may take before it counts as held (a held one never ends).
HELD = 120


def special(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() or path.is_symlink():
        path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)


# (file of the installation, what stands there, whether the service starts, the lines its
# output must hold)
CASES = [
    ("conf/zolva.conf", "fifo", False, ["Failed to open config file", "Failed to initialize "
                                        "zolva config"]),
    ("conf/zolva.conf", "zero", False, ["Failed to open config file", "Failed to initialize "
                                        "zolva config"]),
    ("conf/zolvaserver.conf", "fifo", True, []),
    ("conf/zolvaserver.conf", "zero", True, []),
    ("l10n/en-us.json", "fifo", True, ["en-us.json not read: not a regular file"]),
    ("l10n/en-us.json", "zero", True, ["en-us.json not read: not a regular file"]),
    ("led_conf/vendor.yaml", "fifo", True, ["vendor.yaml: not a regular file"]),
    ("led_conf/vendor.yaml", "zero", True, ["vendor.yaml: not a regular file"]),
    ("conf/event.db", "fifo", True, ["event.db is not a regular file", "is damaged; kept as"]),
    ("conf/event.db", "zero", True, ["event.db is not a regular file", "is damaged; kept as"]),
    ("logs/zolvactl.log", "fifo", True, []),
    ("logs/zolva_server.log", "fifo", True, ["not a regular file; logging to the console only"]),
]


@pytest.mark.parametrize("name, kind, starts, lines", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_a_special_file_holds_neither_the_start_nor_the_tool(tmp_path, name, kind, starts,
                                                             lines):
    root = make_machine(tmp_path / "simhost", nvme=2, nvme_size=256 << 20)
    l10n = root / INSTALL / "l10n"
    l10n.mkdir(parents=True, exist_ok=True)
    (l10n / "en-us.json").write_text((Path(BIN).parent / "share/l10n/en-us.json").read_text())
    target = root / INSTALL / name
    special(target, kind)

    srv = Server(root, free_port())
    try:
        if not starts:
            rc = srv.proc.wait(timeout=HELD)
            srv.reader.join(5)
            assert rc != 0, srv.output()
            assert "Server listening on" not in srv.output()
        else:
            srv.wait_for("Server listening on", timeout=HELD)
        out = srv.output()
        for line in lines:
            assert line in out, out
        if not starts:
            return
        for args in (["version"], ["list", "pd"]):
            r = ctl(srv.port, root, *args, timeout=HELD)
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        if name.startswith("l10n/"):
            # The tool words events with the same file: it says why it cannot.
            r = ctl(srv.port, root, "list", "event", timeout=HELD)
            assert r.returncode != 0 and "not a regular file" in r.stderr, (r.stdout, r.stderr)
        if name == "conf/event.db":
            kept = [p for p in target.parent.iterdir() if p.name.startswith("event.db.damaged-")]
            assert len(kept) == 1, list(target.parent.iterdir())
            assert kept[0].is_symlink() if kind == "zero" else stat.S_ISFIFO(
                os.lstat(kept[0]).st_mode)
            assert stat.S_ISREG(os.lstat(target).st_mode)  # a new store serves
        else:
            # Left as it was: the programs only refused it.
            assert os.path.islink(target) if kind == "zero" else stat.S_ISFIFO(
                os.lstat(target).st_mode)
    finally:
        stop_server(srv)
