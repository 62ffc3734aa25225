import sys
from pathlib import Path

# The fake service and its helpers come from the tool's own e2e tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "testing"))
# The leak check of helper runs is the end-to-end tests' own.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "e2e"))
