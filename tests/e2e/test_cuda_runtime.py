"""zolva_server_cuda, the build variant over the CUDA toolkit's runtime library, on this machine
without a GPU driver: the runtime answers 35 (insufficient driver), the service refuses the GPU
and stays inactive, management calls answer "Service not activated", and the log names the
cause. Skipped where the toolkit is absent (the variant is not built)."""

import json
import os
import re
from pathlib import Path

import pytest

import e2e_common
from e2e_common import BIN, Server, ctl, free_port, make_machine

# Named as the service's program (the tool takes only a process of that name for the service).
CUDA_SERVER = os.path.join(BIN, "cuda", "zolva_server")

pytestmark = pytest.mark.skipif(
    not os.path.exists(CUDA_SERVER),
    reason="no CUDA toolkit on this machine: zolva_server_cuda is not built (see the CMake output)")


def test_service_on_the_cuda_runtime_without_a_driver_refuses_the_gpu(tmp_path, monkeypatch):
    machine = make_machine(tmp_path / "simhost")
    monkeypatch.setattr(e2e_common, "SERVER", CUDA_SERVER)
    server = Server(machine, free_port())
    try:
        server.wait_for("Server listening on", timeout=120)
        r = ctl(server.port, machine, "list", "pd", "--format", "json")
        assert r.returncode != 0, r.stdout
        doc = json.loads(r.stdout)
        assert "Service not activated" in json.dumps(doc), doc
    finally:
        rc = e2e_common.stop_server(server)
    out = server.output()
    # The cause, as the runtime library words it, at the first GPU call of the start (the TCC
    # check reads the device properties), then the service's own refusal of the GPU.
    cause = re.search(r"\[error\] (CUDA runtime: cuda\w+ failed: 35 \(cudaErrorInsufficientDriver: "
                      r"CUDA driver version is insufficient for CUDA runtime version\))\n"
                      r".*\[error\] (Failed to [^\n]*CUDA[^\n]*)\n", out)
    assert cause, out
    logs = list(Path(machine, "fs", "C", "Program Files", "Quorvantine", "logs").glob("*.log"))
    assert any(cause.group(1) in p.read_text(errors="replace") for p in logs), logs
    assert rc == 0, out
