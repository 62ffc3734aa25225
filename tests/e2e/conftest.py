"""Fixtures the end-to-end test files share."""

import pytest

from e2e_common import compile_schema


@pytest.fixture(scope="module")
def zvapi():
    """The API and configuration schema, compiled for Python at test time."""
    return compile_schema()
