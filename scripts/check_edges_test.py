"""scripts/check-edges on small trees of its own: an edge outside the table fails, whether the
include is written "..." or <...>, in the product or in the simulated machine; a cycle in the
table fails; and a check that finds nothing to check fails too."""
import pathlib
import shutil
import subprocess
import sys

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parent


def make_tree(root, files):
    (root / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPTS / "include_edges.txt", root / "scripts")
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    subprocess.run(["git", "-C", str(root), "add", "-A"], check=True)


def check(root, *options):
    # The script runs under this interpreter: a `python3` found on PATH can be a version
    # manager's shim, which costs half a CPU-second a start (0.5 s of the 0.6 s of a check).
    return subprocess.run([sys.executable, str(SCRIPTS / "check-edges"), *options, "--root",
                           str(root)], capture_output=True, text=True)


@pytest.mark.parametrize("name,files,status,says", [
    ("allowed", {"zolvaserver/raid/a.cc": '#include "zolvaserver/raid/a.h"\n'
                                          '#include "zolvaserver/gpu/runtime.h"\n'
                                          '#include "zolvaapi.pb.h"\n'}, 0, ""),
    ("upward", {"zolvaserver/raid/a.cc": '#include "zolvaserver/service/zolva_service.h"\n'},
     1, "zolvaserver/raid -> zolvaserver/service"),
    ("simulator", {"zolvaserver/gpu/a.cc": '#include "simhost/gpu/machine_gpu.h"\n'},
     1, "zolvaserver/gpu -> simhost/gpu"),
    ("tool_into_core", {"zolvactl/cmd/x/a.cc": '#include "zolvaserver/raid/drive_group.h"\n'},
     1, "zolvactl/cmd -> zolvaserver/raid"),
    ("file_row_is_one_file", {"zolvaserver/host/other.cc": '#include "zolvaserver/raid/a.h"\n'},
     1, "zolvaserver/host -> zolvaserver/raid"),
    ("file_row", {"zolvaserver/host/run_server.cc": '#include "zolvaserver/raid/a.h"\n'}, 0, ""),
    ("unknown_folder", {"zolvaserver/newdir/a.cc": "int x;\n"}, 1, "has no row"),
    # <...> includes of project paths are edges as "..." ones are; other <...> are libraries'
    ("angle_upward", {"zolvaserver/raid/a.cc": "#include <zolvaserver/service/zolva_service.h>\n"},
     1, "includes <zolvaserver/service/zolva_service.h> (zolvaserver/raid -> zolvaserver/service"),
    ("angle_schema", {"zolvaserver/gpu/a.cc": "#include <zolvaapi.pb.h>\n"},
     1, "zolvaserver/gpu -> zolvaserver/common"),
    ("angle_tight", {"zolvaserver/raid/a.cc": "#include<zolvaserver/service/x.h>\n"},
     1, "zolvaserver/raid -> zolvaserver/service"),
    ("angle_allowed", {"zolvaserver/raid/a.cc": "#include <zolvaserver/gpu/runtime.h>\n"
                                                "#include <zolvaapi.pb.h>\n"
                                                "#include <fmt/format.h>\n#include <vector>\n"},
     0, ""),
    # the simulated machine's folders have rows of their own
    ("simhost_allowed", {"simhost/kdriver/a.cc": '#include "simhost/machine/machine.h"\n'
                                                 "#include <w32/w32.h>\n"}, 0, ""),
    ("simhost_new_edge", {"simhost/machine/a.cc": '#include "simhost/bmc/bmc.h"\n'},
     1, "simhost/machine -> simhost/bmc is not an allowed edge"),
    ("simhost_angle", {"simhost/opal/a.cc": "#include <w32/w32.h>\n"},
     1, "simhost/opal -> w32"),
    ("simhost_into_service", {"simhost/gpu/a.cc": '#include "zolvaserver/raid/drive.h"\n'},
     1, "simhost/gpu -> zolvaserver/raid"),
    ("simhost_unknown", {"simhost/newpart/a.cc": "int x;\n"}, 1, "has no row"),
    ("simhost_test_not_checked", {"simhost/machine/a_test.cc": '#include "simhost/bmc/bmc.h"\n',
                                  "simhost/machine/a.cc": ""}, 0, ""),
    # a relative path is taken from the including file's folder
    ("relative", {"windows/w32/a.h": '#include "../../simhost/machine/machine.h"\n'},
     1, "windows/w32 -> simhost/machine"),
    ("relative_allowed", {"windows/w32/a.h": '#include "../../platform_api/w32/wmi_port.h"\n'}, 0, ""),
    ("tests_not_checked", {"zolvaserver/raid/a_test.cc": '#include "simhost/machine/machine.h"\n',
                           "zolvaserver/raid/a.cc": ""}, 0, ""),
    ("nothing_to_check", {"README.md": "x\n"}, 2, "no product sources"),
    # raid takes the process-wide instances as the handles it is given
    ("raid_fetches", {"zolvaserver/raid/a.cc": "void f() {\n"
                                               "  if (auto db = ZolvaEventDB::GetInstance()) {}\n"
                                               "}\n"},
     1, "zolvaserver/raid/a.cc:2: calls GetInstance"),
    ("raid_fetches_in_a_header", {"zolvaserver/raid/a.h": "auto m = CCManager::GetInstance (c);\n"},
     1, "calls GetInstance"),
    ("raid_static_fetch", {"zolvaserver/raid/a.cc": "static auto db = ZolvaEventDB::GetInstance();\n"},
     1, "calls GetInstance"),
    ("raid_declares", {"zolvaserver/raid/a.h": "struct A {\n"
                                               "  static std::shared_ptr<A> GetInstance();\n"
                                               "};\n"}, 0, ""),
    ("raid_comment", {"zolvaserver/raid/a.cc": "int x;  // not ZolvaEventDB::GetInstance()\n"},
     0, ""),
    ("service_fetches", {"zolvaserver/service/a.cc": "auto db = ZolvaEventDB::GetInstance();\n"},
     0, ""),
    ("raid_test_fetches", {"zolvaserver/raid/a_test.cc": "auto db = ZolvaEventDB::GetInstance();\n",
                           "zolvaserver/raid/testing/m.cc": "auto n = X::GetInstance();\n",
                           "zolvaserver/raid/a.cc": ""}, 0, ""),
])
def test_edges(tmp_path, name, files, status, says):
    make_tree(tmp_path / name, files)
    r = check(tmp_path / name)
    assert r.returncode == status, r.stdout + r.stderr
    assert says in r.stdout + r.stderr


def test_cycle_in_the_table(tmp_path):
    make_tree(tmp_path, {"simhost/machine/a.cc": ""})
    table = tmp_path / "scripts" / "include_edges.txt"
    table.write_text(table.read_text() + "simhost/machine: simhost/bmc\n")
    r = check(tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "cycle: simhost/bmc -> simhost/machine -> simhost/bmc" in r.stdout


def test_unused_edges_listed(tmp_path):
    make_tree(tmp_path, {"zolvaserver/notify/a.cc": '#include "zolvaserver/base/x.h"\n'})
    assert check(tmp_path).returncode == 0
    r = check(tmp_path, "--unused")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "zolvaserver/notify -> zolvaserver/common is an edge no include uses" in r.stdout
    assert "zolvaserver/notify -> zolvaserver/base is an" not in r.stdout


def test_not_a_git_tree(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(SCRIPTS / "include_edges.txt", tmp_path / "scripts")
    r = check(tmp_path)
    assert r.returncode == 2 and "cannot list" in r.stderr


def test_this_tree_passes():
    # and its table holds exactly the edges in use
    r = subprocess.run([sys.executable, str(SCRIPTS / "check-edges"), "--unused"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
