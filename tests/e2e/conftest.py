"""Fixtures the end-to-end test files share, and `--part I/N`: the I-th of N parts of a file
whose cases are independent (ctest runs the parts of a long file side by side)."""

import pytest

from e2e_common import compile_schema


def pytest_addoption(parser):
    parser.addoption("--part", default=None, metavar="I/N",
                     help="run only every N-th case, from the I-th (1-based)")


def pytest_collection_modifyitems(config, items):
    part = config.getoption("--part")
    if not part:
        return
    index, count = (int(x) for x in part.split("/"))
    if not 1 <= index <= count:
        raise pytest.UsageError(f"--part {part}: I must be from 1 to N")
    kept = [item for n, item in enumerate(items) if n % count == index - 1]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


@pytest.fixture(scope="module")
def zvapi():
    """The API and configuration schema, compiled for Python at test time."""
    return compile_schema()
