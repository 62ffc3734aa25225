import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from harness import Tool, make_machine  # noqa: E402


@pytest.fixture(scope="session")
def machine(tmp_path_factory):
    return make_machine(tmp_path_factory.mktemp("simhost") / "machine")


@pytest.fixture
def tool(tmp_path, machine):
    t = Tool(tmp_path, machine)
    yield t
    t.close()


@pytest.fixture
def service(tool):
    """A fake service that answers the handshake and nothing else."""
    return tool.service({})
