#!/usr/bin/python3
"""Figures of the real zolva_server on a simulated machine with 32 NVMe drives in 4 groups.

    server_bench.py BUILD_DIR [--runs N] [--seconds S] [--machine DIR] [--load-runs N]

--machine keeps the configured machine in DIR (made and configured when DIR does not exist).

Measures (a release build gives the figures that count; not a test):
  start-up      spawn of `zolva_server debug` to the first answered Ping, N runs; less the
                1-second pause the service initialisation prescribes
  idle memory   resident set after the start-up has settled, less the simulated device memory
                (the driver arena and the emulated GPU's device memory: anonymous mappings of
                96 MiB and more; the service itself maps nothing that large)
  load          zolva_api_load_bench: 8 clients, Ping and PhysicalDriveList (32 drives),
                --load-runs times each, with the load average before each run and the
                server's CPU use; then Ping from two generators of 4 clients at once (more
                than one generator gets would mean the generator is the bound)
  zolvactl      `zolvactl list pd` wall time against the service, next to the minimal client
                (zolvactl/testing/bench_min_client: dial, Ping, PhysicalDriveList)
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import grpc

PRESCRIBED_START_WAIT_S = 1.0  # the service initialisation's pause before the drives
NVME = 32
GROUPS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, bin_dir, machine, port):
        env = dict(os.environ, ZOLVA_SIMHOST=str(machine), ZOLVA_API_PORT=str(port))
        env.pop("NOTIFY_SOCKET", None)
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([str(bin_dir / "zolva_server"), "debug"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, errors="replace")
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = port

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def wait_ping(self, timeout=120):
        """Seconds from the spawn to the first answered Ping."""
        # The port is polled with plain connects: a gRPC channel that met a closed port waits
        # out its reconnect back-off (seconds, whatever the options say), which is the client's
        # time, not the server's. Once the port accepts, a fresh channel makes the Ping.
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("zolva_server ended:\n" + "".join(self.lines))
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            time.sleep(0.005)
        ch = grpc.insecure_channel(f"127.0.0.1:{self.port}",
                                   options=[("grpc.enable_http_proxy", 0)])
        ping = ch.unary_unary("/zvapi.ZolvaAPI/Ping", request_serializer=lambda b: b,
                              response_deserializer=lambda b: b)
        try:
            ping(b"\x08\x07", timeout=max(0.1, deadline - time.perf_counter()),
                 wait_for_ready=True)
            return time.perf_counter() - self.started
        except grpc.RpcError as e:
            raise SystemExit(f"zolva_server did not answer ({e.code()}):\n" + "".join(self.lines))
        finally:
            ch.close()

    def stop(self):
        t0 = time.perf_counter()
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(120)
        self.reader.join(5)
        if rc != 0:
            raise SystemExit(f"zolva_server stopped with {rc}:\n" + "".join(self.lines))
        return time.perf_counter() - t0


def ctl(bin_dir, machine, port, *args):
    env = dict(os.environ, ZOLVA_SIMHOST=str(machine))
    run = subprocess.run([str(bin_dir / "zolvactl"), *args, "--daemon-port", str(port)],
                         env=env, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise SystemExit(f"zolvactl {' '.join(args)}: {run.returncode}\n{run.stdout}{run.stderr}")
    return run.stdout


def configure(bin_dir, machine, port):
    for i in range(NVME):
        ctl(bin_dir, machine, port, "create", "physical_drive",
            f"nqn.2024-01.org.simhost:nvme:SIMNVME{i:06d}")
    per = NVME // GROUPS
    for g in range(GROUPS):
        ctl(bin_dir, machine, port, "create", "drive_group", "RAID5",
            *[str(i) for i in range(g * per, (g + 1) * per)])


def memory(pid):
    """(resident KiB, of which simulated device memory KiB) from /proc/PID/smaps."""
    total = device = 0
    size = 0
    anonymous = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:  # a mapping's header line
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                size = (hi - lo) // 1024
                anonymous = len(fields) == 5
            elif fields[0] == "Rss:":
                kib = int(fields[1])
                total += kib
                if anonymous and size >= 96 * 1024:
                    device += kib
    return total, device


def spawn_ms(argv, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
        _, status = os.waitpid(pid, 0)
        elapsed = (time.perf_counter() - t0) * 1000
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv} failed: {os.waitstatus_to_exitcode(status)}")
    return elapsed


def timing(name, argv, env, runs):
    for _ in range(3):
        spawn_ms(argv, env)
    times = sorted(spawn_ms(argv, env) for _ in range(runs))
    print(f"  {name:<34} median {statistics.median(times):6.1f} ms   "
          f"min {times[0]:6.1f}   max {times[-1]:6.1f}   ({runs} runs)")
    return statistics.median(times)


def tool_timing(a, bin_dir, machine, port):
    print(f"zolvactl list pd against the service (load average {os.getloadavg()[0]:.2f}):")
    env = dict(os.environ, ZOLVA_SIMHOST=str(machine))
    runs = a.tool_runs or max(20, a.runs * 4)
    tool = timing("zolvactl list pd", [str(bin_dir / "zolvactl"), "list", "pd",
                                       "--daemon-port", str(port)], env, runs)
    floor = timing("minimal client (Ping + list)",
                   [str(a.build.resolve() / "zolvactl/testing/fake/zolvactl_bench_min_client"),
                    str(port), "PhysicalDriveList"], env, runs)
    timing("/bin/true", ["/bin/true"], env, runs)
    print(f"  ratio {tool / floor:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--machine", type=Path)
    parser.add_argument("--load-runs", type=int, default=3)
    parser.add_argument("--tool-only", action="store_true",
                        help="only the zolvactl timing (a service started once)")
    parser.add_argument("--tool-runs", type=int, help="zolvactl runs (default 4 x --runs, >= 20)")
    a = parser.parse_args()
    bin_dir = a.build.resolve() / "bin"
    with tempfile.TemporaryDirectory(prefix="zolva_bench_") as tmp:
        machine = a.machine.resolve() if a.machine else Path(tmp) / "simhost"
        port = free_port()
        if not machine.exists():
            subprocess.run([str(bin_dir / "zolva-simhost"), "init", str(machine), "--nvme",
                            str(NVME)], check=True, stdout=subprocess.DEVNULL)
            server = Server(bin_dir, machine, port)
            server.wait_ping()
            configure(bin_dir, machine, port)
            server.stop()

        if a.tool_only:
            server = Server(bin_dir, machine, port)
            server.wait_ping()
            time.sleep(2)
            tool_timing(a, bin_dir, machine, port)
            server.stop()
            return

        print(f"start-up to the first Ping, {NVME} drives in {GROUPS} groups:")
        starts, stops = [], []
        for run in range(a.runs):
            server = Server(bin_dir, machine, port)
            starts.append(server.wait_ping())
            if run == a.runs - 1:
                break
            stops.append(server.stop())
        med = statistics.median(starts)
        stop = statistics.median(stops) if stops else 0.0
        print(f"  median {med:.2f} s (min {min(starts):.2f}, max {max(starts):.2f}); "
              f"beyond the prescribed {PRESCRIBED_START_WAIT_S:.0f} s: "
              f"{med - PRESCRIBED_START_WAIT_S:.2f} s; stop median {stop:.2f} s")

        time.sleep(5)
        total, device = memory(server.proc.pid)
        print(f"idle memory: resident {total / 1024:.1f} MiB, simulated device memory "
              f"{device / 1024:.1f} MiB, service {(total - device) / 1024:.1f} MiB")

        print(f"load, 8 clients, {a.load_runs} runs each:")
        for method in ("Ping", "PhysicalDriveList"):
            for _ in range(a.load_runs):
                load = os.getloadavg()[0]
                out = subprocess.run([str(bin_dir / "zolva_api_load_bench"), str(port), method,
                                      "8", str(a.seconds), f"--server-pid={server.proc.pid}"],
                                     capture_output=True, text=True, timeout=120)
                if out.returncode != 0:
                    raise SystemExit(out.stdout + out.stderr)
                print(f"  load average {load:5.2f}  " + out.stdout.strip())
        # The figure is the server's only if two generators at once, with the same 8
        # connections between them, do not get more than one.
        for _ in range(a.load_runs):
            load = os.getloadavg()[0]
            pair = [subprocess.Popen([str(bin_dir / "zolva_api_load_bench"), str(port), "Ping",
                                      "4", str(a.seconds)], stdout=subprocess.PIPE, text=True)
                    for _ in range(2)]
            outs = [p.communicate(timeout=120)[0] for p in pair]
            if any(p.returncode != 0 for p in pair):
                raise SystemExit("".join(outs))
            rates = [float(o.split(" calls/s")[0].split()[-1]) for o in outs]
            print(f"  load average {load:5.2f}  Ping, two generators of 4 clients at once: "
                  f"{rates[0]:.0f} + {rates[1]:.0f} = {sum(rates):.0f} calls/s")

        tool_timing(a, bin_dir, machine, port)
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
