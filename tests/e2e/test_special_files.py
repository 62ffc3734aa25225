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

from e2e_common import CTL, BIN, Server, ctl, ctl_env, free_port, make_machine, stop_server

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


# Files the service can do without: (file of the installation, what stands there, the lines
# the service's output must hold). One start per kind takes all of its rows at once.
OPTIONAL = [
    ("conf/zolvaserver.conf", "fifo", []),
    ("conf/zolvaserver.conf", "zero", []),
    ("l10n/en-us.json", "fifo", ["en-us.json not read: not a regular file"]),
    ("l10n/en-us.json", "zero", ["en-us.json not read: not a regular file"]),
    ("led_conf/vendor.yaml", "fifo", ["vendor.yaml: not a regular file"]),
    ("led_conf/vendor.yaml", "zero", ["vendor.yaml: not a regular file"]),
    ("conf/event.db", "fifo", ["event.db is not a regular file", "is damaged; kept as"]),
    ("conf/event.db", "zero", ["event.db is not a regular file", "is damaged; kept as"]),
    ("logs/zolvactl.log", "fifo", []),
    ("logs/zolva_server.log", "fifo", ["not a regular file; logging to the console only"]),
]


def machine_with(tmp_path, files, kind):
    root = make_machine(tmp_path / "simhost", nvme=2, nvme_size=256 << 20)
    l10n = root / INSTALL / "l10n"
    l10n.mkdir(parents=True, exist_ok=True)
    (l10n / "en-us.json").write_text((Path(BIN).parent / "share/l10n/en-us.json").read_text())
    for name in files:
        special(root / INSTALL / name, kind)
    return root


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_special_files_the_service_can_do_without(tmp_path, kind):
    rows = [(name, lines) for name, k, lines in OPTIONAL if k == kind]
    root = machine_with(tmp_path, [name for name, _ in rows], kind)
    srv = Server(root, free_port())
    try:
        srv.wait_for("Server listening on", timeout=HELD)
        out = srv.output()
        for name, lines in rows:
            for line in lines:
                assert line in out, (name, out)
        for args in (["version"], ["list", "pd"]):
            r = ctl(srv.port, root, *args, timeout=HELD)
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        # The tool words events with the localisation file: it says why it cannot.
        r = ctl(srv.port, root, "list", "event", timeout=HELD)
        assert r.returncode != 0 and "not a regular file" in r.stderr, (r.stdout, r.stderr)
        for name, _ in rows:
            target = root / INSTALL / name
            if name == "conf/event.db":
                # Set aside as a damaged store is, and a new store serves.
                kept = [p for p in target.parent.iterdir()
                        if p.name.startswith("event.db.damaged-")]
                assert len(kept) == 1, list(target.parent.iterdir())
                assert kept[0].is_symlink() if kind == "zero" else stat.S_ISFIFO(
                    os.lstat(kept[0]).st_mode)
                assert stat.S_ISREG(os.lstat(target).st_mode)
            else:  # left as it was: the programs only refused it
                assert target.is_symlink() if kind == "zero" else stat.S_ISFIFO(
                    os.lstat(target).st_mode), name
    finally:
        stop_server(srv)


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_a_special_configuration_file_stops_the_start_with_a_clear_error(tmp_path, kind):
    """zolva.conf is the one file the service cannot start without (the drives' copies hold the
    configuration: `zolvactl restore config` rebuilds it): the start ends and says why."""
    root = machine_with(tmp_path, ["conf/zolva.conf"], kind)
    srv = Server(root, free_port())
    try:
        rc = srv.proc.wait(timeout=HELD)
        srv.reader.join(5)
        out = srv.output()
        assert rc != 0 and "Server listening on" not in out, out
        assert "Failed to open config file C:\\Program Files\\Quorvantine\\conf\\zolva.conf: " \
            "The file type being saved or retrieved has been blocked." in out, out
        assert "Failed to initialize zolva config" in out, out
    finally:
        stop_server(srv)


def test_the_tools_output_that_cannot_be_written_is_a_clear_failure(tmp_path):
    """Standard output (a listing of the drives) on a full device, and `list event -o` on a full device, on a file of the
    kernel or on a pipe that no one reads: each run ends (no abort, no wait) with a reason and a
    failure status."""
    root = machine_with(tmp_path, [], "fifo")
    fifo = tmp_path / "no-reader"
    os.mkfifo(fifo)
    srv = Server(root, free_port())
    try:
        srv.wait_for("Server listening on", timeout=HELD)
        with open("/dev/full", "w") as full:
            args = ["list", "nvme_drive"]
            r = subprocess.run([CTL, *args, "--daemon-port", str(srv.port)],
                               env=ctl_env(root, args), stdout=full, stderr=subprocess.PIPE,
                               text=True, timeout=HELD)
        assert r.returncode == 9, (r.returncode, r.stderr)
        assert r.stderr.endswith("Failed to write the output: No space left on device\n"), r.stderr
        cases = [
            ("/dev/full", 9, "Failed to write the output: No space left on device"),
            ("/proc/self/mem", None, "open /proc/self/mem: a file of the kernel's proc or sys "
                                     "file system, not a file for output"),
            (str(fifo), None, "open %s: no process reads from it" % fifo),
        ]
        for target, status, text in cases:
            r = ctl(srv.port, root, "list", "event", "-o", target, "--format", "json",
                    timeout=HELD)
            assert r.returncode > 0, (target, r.returncode, r.stderr)
            if status is not None:
                assert r.returncode == status, (target, r.returncode, r.stderr)
            assert text in r.stderr, (target, r.stdout, r.stderr)
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    finally:
        stop_server(srv)
