"""zolvactl restore config on a simulated machine whose drives carry configuration copies."""
import os
import re
import shutil

import pytest

from restore_env import Machine, config_json

REFUSED = ("Restore config failed: Please stop the zolva service before restoring the config, "
           "and restart the zolva service after restored the config.")


@pytest.fixture
def machine(tmp_path):
    m = Machine(tmp_path)
    yield m
    m.close()


def found_lines(stdout):
    return [l for l in stdout.splitlines() if re.match(r"^\d+: Device \S+, UUID \S+, Epoch \d+, Time ", l)]


def test_auto_takes_the_newest_valid_copy_and_writes_a_private_file(machine):
    machine.bind_product("nvme0", "nvme1", "nvme2")
    machine.write_copy("nvme0", config_json(5), 100)
    machine.write_copy("nvme1", config_json(7), 300, mode="config-crc")  # newest, but spoiled
    newest_valid = machine.write_copy("nvme2", config_json(6, dgs=2), 200)
    machine.conf().write_bytes(b"stale")
    machine.conf().chmod(0o644)

    r = machine.restore("--auto")
    assert r.returncode == 0, r.stderr
    # The product's controllers were moved to the inbox driver, so their disks were scanned.
    assert machine.bindings() == {"nvme0": "inbox", "nvme1": "inbox", "nvme2": "inbox"}
    names = machine.disk_names()
    lines = found_lines(r.stdout)
    assert lines == [
        "0: Device %s, UUID efcdab89-6745-2321-2143-6587a9cbed3f, Epoch 5, "
        "Time 1970-01-01 00:01:40 +0000 UTC" % names["nvme:nvme0"],
        "1: Device %s, UUID efcdab89-6745-2321-2143-6587a9cbed3f, Epoch 6, "
        "Time 1970-01-01 00:03:20 +0000 UTC" % names["nvme:nvme2"],
    ]
    assert r.stdout.startswith("Found the following configs:\n")
    assert "Automatically selected " + lines[1][0:] + "\n" in r.stdout
    assert "Restore to C:\\Program Files\\Quorvantine\\conf\\zolva.conf\n" in r.stdout
    assert re.search(r"Skip %s: config CRC mismatch \(\d+ != \d+\)\n" %
                     re.escape(names["nvme:nvme1"]), r.stderr)
    assert "Skip %s: no config found\n" % names["scsi:scsi0"] in r.stderr
    assert "Skip %s: no config found\n" % names["os"] in r.stderr
    assert r.stderr.endswith("Restore config zolva.conf successfully.\n")
    assert machine.conf().read_bytes() == newest_valid
    assert os.stat(machine.conf()).st_mode & 0o777 == 0o600
    assert not [p for p in machine.conf().parent.iterdir() if p.name.startswith("zolva.conf.")]


UUID = "efcdab89-6745-2321-2143-6587a9cbed3f"


# (copies as (drive, epoch, write time, config uuid_low) in scan order, the drive chosen, the
# notes printed)
@pytest.mark.parametrize("copies, chosen, notes", [
    pytest.param([("nvme0", 1, 500), ("nvme1", 1, 500)], "nvme0", [], id="equal-first"),
    # A member taken offline kept an old copy, and a clock set back made it look newest.
    pytest.param([("nvme0", 7, 100), ("nvme1", 6, 900), ("nvme2", 7, 100)], "nvme0",
                 ["The copies of config UUID %s disagree: Epoch 7 on 2 drives (0, 2), Epoch 6 "
                  "on 1 drive (1). The highest epoch is the newest config." % UUID],
                 id="stale-copy-later-time"),
    # Two saves within one write second, killed between them: the later save's epoch wins.
    pytest.param([("nvme0", 6, 500), ("nvme1", 7, 500), ("nvme2", 6, 500)], "nvme1",
                 ["The copies of config UUID %s disagree: Epoch 7 on 1 drive (1), Epoch 6 on 2 "
                  "drives (0, 2). The highest epoch is the newest config." % UUID],
                 id="one-write-second"),
    pytest.param([("nvme0", 2, 100), ("nvme1", 2, 300)], "nvme1", [], id="tie-later-time"),
    # A free drive of another machine with a newer configuration: neither its epochs nor its
    # write time count here; the configuration most drives carry is this machine's.
    pytest.param([("nvme0", 90, 900, 0x2000000000000001), ("nvme1", 2, 300), ("nvme2", 2, 100)],
                 "nvme1",
                 ["The drives hold 2 different configs (UUIDs); their epochs count different "
                  "saves, so the config that most drives carry is the one of this machine."],
                 id="foreign-newer-copy"),
])
def test_auto_takes_the_highest_epoch_of_a_config(machine, copies, chosen, notes):
    written = {}
    for drive, epoch, time, *low in copies:
        extra = {"uuid_low": low[0]} if low else {}
        written[drive] = machine.write_copy(drive, config_json(epoch, **extra), time)
    r = machine.restore("-a")
    assert r.returncode == 0, r.stderr
    names = machine.disk_names()
    lines = found_lines(r.stdout)
    assert len(lines) == len(copies), r.stdout
    index = [d for d, *_ in copies].index(chosen)
    epoch = copies[index][1]
    assert re.match(r"%d: Device %s, UUID \S+, Epoch %d, Time " % (
        index, re.escape(names["nvme:" + chosen]), epoch), lines[index])
    assert "Automatically selected " + lines[index] + "\n" in r.stdout
    # The notes stand between the list and the choice.
    after_list = r.stdout.split(lines[-1] + "\n", 1)[1]
    assert after_list.split("Automatically selected ")[0].splitlines() == notes
    assert machine.conf().read_bytes() == written[chosen]


OTHER = "01000000-0000-0020-2143-6587a9cbed3f"  # UUID of config_json(uuid_low=0x2000000000000001)


def test_auto_refuses_configs_that_equally_many_drives_carry(machine):
    machine.write_copy("nvme0", config_json(3, uuid_low=0x2000000000000001), 900)
    machine.write_copy("nvme1", config_json(2), 100)
    r = machine.restore("--auto")
    assert r.returncode == 9, (r.stdout, r.stderr)
    assert r.stderr.splitlines()[-1] == (
        "Restore config failed: No config is carried by most drives (config %s on 1 drive (0); "
        "config %s on 1 drive (1)): choose one with 'zolvactl restore config' without --auto"
        % (OTHER, UUID))
    assert "Automatically selected" not in r.stdout
    assert not machine.conf().exists()


def test_the_list_groups_the_copies_by_config(machine):
    machine.write_copy("nvme0", config_json(1), 100)
    foreign = machine.write_copy("nvme1", config_json(8, uuid_low=0x2000000000000001), 900)
    machine.write_copy("nvme2", config_json(1), 100)
    r = machine.restore(stdin="2\ny\n")
    assert r.returncode == 0, r.stderr
    names = machine.disk_names()
    listing = r.stdout.split("The drives hold")[0].splitlines()
    assert listing[0] == "Found the following configs:"
    assert listing[1] == "Config %s (2 drives):" % UUID
    assert listing[2].startswith("0: Device %s, UUID %s, Epoch 1, Time " % (names["nvme:nvme0"], UUID))
    assert listing[3].startswith("1: Device %s, UUID %s, Epoch 1, Time " % (names["nvme:nvme2"], UUID))
    assert listing[4] == "Config %s (1 drive):" % OTHER
    assert listing[5].startswith("2: Device %s, UUID %s, Epoch 8, Time " % (names["nvme:nvme1"], OTHER))
    assert len(listing) == 6, r.stdout
    # The number typed is the one listed: the other machine's copy, on purpose.
    assert machine.conf().read_bytes() == foreign


def test_the_prompt_follows_the_notes(machine):
    machine.write_copy("nvme0", config_json(3), 900)
    newest = machine.write_copy("nvme1", config_json(4), 100)
    r = machine.restore(stdin="1\ny\n")
    assert r.returncode == 0, r.stderr
    assert ("Epoch 4 on 1 drive (1), Epoch 3 on 1 drive (0). The highest epoch is the newest "
            "config.\nPlease select one config to restore (0-1): ") in r.stdout
    assert machine.conf().read_bytes() == newest


@pytest.mark.parametrize("answers, status, line, asked", [
    ("0x1\ny\n", 0, "Restore config zolva.conf successfully.", 1),
    ("1\nY\n", 0, "Restore config zolva.conf successfully.", 1),
    # Enter is no choice: the question comes again (the end of the input ends it).
    ("\n  \n1\ny\n", 0, "Restore config zolva.conf successfully.", 3),
    ("\n", 9, "Restore config failed: Invalid selection: 0", 2),
    ("abc\n", 9, "Restore config failed: Invalid selection: 0", 1),
    ("2\n", 9, "Restore config failed: Invalid selection: 2", 1),
    ("-1\n", 9, "Restore config failed: Invalid selection: -1", 1),
    ("1\n\n", 1, "Restore config failed: operation canceled", 1),
    ("1\nn\n", 1, "Restore config failed: operation canceled", 1),
    ("0\nyes\n", 9, "Restore config failed: Unknown answer: yes", 1),
])
def test_interactive_choice(machine, answers, status, line, asked):
    machine.write_copy("nvme0", config_json(1), 100)
    second = machine.write_copy("nvme1", config_json(2), 200)
    r = machine.restore(stdin=answers)
    assert r.returncode == status, r.stderr
    assert r.stderr.splitlines()[-1] == line
    assert r.stdout.count("Please select one config to restore (0-1): ") == asked, r.stdout
    if status == 0:
        assert machine.conf().read_bytes() == second
        assert ("Restore to C:\\Program Files\\Quorvantine\\conf\\zolva.conf (y/N)?: "
                in r.stdout)
    else:
        assert not machine.conf().exists()


def test_corrupt_headers_are_skipped(machine):
    machine.write_copy("nvme0", config_json(1), 100, mode="huge")
    machine.write_copy("nvme1", config_json(1), 100, mode="header-crc")
    machine.write_copy("nvme2", config_json(1), 100, mode="garbage")
    r = machine.restore("--auto")
    assert r.returncode == 0, r.stderr
    names = machine.disk_names()
    assert ("Skip %s: config size too large (4294967280 > 2097152)\n" % names["nvme:nvme0"]
            in r.stderr)
    m = re.search(r"Skip %s: header CRC mismatch \((\d+) != (\d+)\)\n" %
                  re.escape(names["nvme:nvme1"]), r.stderr)
    assert m and int(m.group(2)) == int(m.group(1)) + 1  # computed first, stored second
    assert "Skip %s: failed to decode config\n" % names["nvme:nvme2"] in r.stderr
    assert r.stdout == "No zolva.conf found\n"
    assert not machine.conf().exists()


def test_refused_while_a_service_process_of_this_machine_runs(machine):
    machine.bind_product("nvme0")
    machine.write_copy("nvme0", config_json(1), 100)
    # Not answering the handshake (still starting or hung) is no excuse.
    service = machine.service(env=machine.env)
    r = machine.restore("--auto")
    assert r.returncode == 9
    assert r.stderr.splitlines()[-1] == REFUSED
    assert machine.bindings() == {"nvme0": "product"}  # no driver was touched
    assert not machine.conf().exists()
    service.stop()
    r = machine.restore("--auto")
    assert r.returncode == 0, r.stderr


def test_a_service_of_another_machine_does_not_count(machine, tmp_path):
    machine.write_copy("nvme0", config_json(1), 100)
    other = dict(machine.env, ZOLVA_SIMHOST=str(tmp_path / "elsewhere"))
    machine.service(env=other)
    r = machine.restore("--auto")
    assert r.returncode == 0, r.stderr


def test_arguments_are_refused(machine):
    r = machine.restore("extra")
    assert r.returncode == 3
    assert "Restore config failed: Requires no argument" in r.stderr


def test_failed_enumeration(machine):
    machine.simhost("fault", "add", "CM_Get_Device_Interface_ListW", "--error", "31")
    r = machine.restore("--auto")
    assert r.returncode == 9
    assert r.stderr.splitlines()[-1] == "Restore config failed: Failed to enumerate devices"


def test_missing_conf_folder_fails_to_export(machine):
    machine.write_copy("nvme0", config_json(1), 100)
    shutil.rmtree(machine.conf().parent)
    r = machine.restore("--auto")
    assert r.returncode == 9
    assert r.stderr.splitlines()[-1].startswith(
        "Restore config failed: Failed to export zolva config, err = ")
