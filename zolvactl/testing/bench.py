#!/usr/bin/python3
"""Median wall times of the tool against the fake service.

    bench.py BUILD_DIR [RUNS]

Measures, each RUNS times after two warm-up runs:
  version (service up)     check + Version call + output
  version (service down)   process scan + the service program run with -v
  list pd (service up)     check + the listing's step
  minimal client           a bare C++ gRPC client: dial, Ping, Version (the floor)
  /bin/true                process start on this machine
Prints one line per case with the median, the fastest and the slowest run.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1]).resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
os.environ.setdefault("ZOLVACTL_BIN", str(build / "bin" / "zolvactl"))
os.environ.setdefault("FAKE_ZOLVA_SERVER", str(build / "zolvactl/testing/fake/zolva_server"))
os.environ.setdefault("ZOLVACTL_TEST_MACHINE",
                      str(build / "zolvactl/testing/fake/zolvactl_test_machine"))
sys.path.insert(0, str(Path(__file__).parent))
from harness import Tool, free_port  # noqa: E402


def report(name, times, status):
    print(f"{name:<28} median {statistics.median(times):6.2f} ms"
          f"   min {min(times):6.2f}   max {max(times):6.2f}   (status {status}, {runs} runs)")


def spawn_once(argv, env):
    """Wall time of one run in ms (spawned directly, output to /dev/null) and its status."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                           (os.POSIX_SPAWN_DUP2, devnull, 2)])
        _, status = os.waitpid(pid, 0)
        elapsed = (time.perf_counter() - start) * 1000
    finally:
        os.close(devnull)
    return elapsed, os.waitstatus_to_exitcode(status)


def measure_program(name, argv, env=None):
    env = env or dict(os.environ)
    for _ in range(3):
        spawn_once(argv, env)
    times, status = [], 0
    for _ in range(runs):
        elapsed, status = spawn_once(argv, env)
        times.append(elapsed)
    report(name, times, status)


def measure(name, tool, *args, service=None, port=None):
    argv = [os.environ["ZOLVACTL_BIN"], *args, "--daemon-port",
            str(port if port is not None else service.port)]
    measure_program(name, argv, tool.env)


with tempfile.TemporaryDirectory() as tmp:
    tool = Tool(Path(tmp))
    drives = [{"pd_id": i, "dg_id": i // 8, "guid": f"nqn.2023-06.com.example:disk-{i:02d}",
               "model": "Bench Disk", "sector_num": 3907029168, "state": "PDS_ONLINE",
               "slot_id": i, "numa_node": 0, "devpath": f"/dev/nvme{i}n1"} for i in range(32)]
    fake = tool.service({"replies": {
        "Version": {"reply": {"server_version": "1.0.0-0.gbench00.000", "kmod_version": "k",
                              "product_line": "Q"}},
        "PhysicalDriveList": {"reply": {"physical_drives": drives}}}})
    measure("version (service up)", tool, "version", service=fake)
    measure("list pd, 32 drives (service up)", tool, "list", "pd", service=fake)
    measure_program("minimal client", [str(build / "zolvactl/testing/fake/zolvactl_bench_min_client"),
                                       str(fake.port)])
    measure_program("/bin/true", ["/bin/true"])
    measure_program("zolvactl (help only)", [os.environ["ZOLVACTL_BIN"]], tool.env)
    fake.stop()
    tool.install_service_program("#!/bin/sh\necho 'Quorvantine 1.0.0-0.gbench00.000'\n")
    measure("version (service down)", tool, "version", port=free_port())
    tool.close()
