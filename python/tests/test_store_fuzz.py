"""Malformed Arrow IPC streams, handed in by a caller or found in a chunk
file, end in a TolvaneDbError (or are accepted whole), never in a crash.

The mutations run in a child process (store_fuzz.py) so that a crash fails
this test with the offending input instead of ending the test run."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from concurrency_support import child_environment

HERE = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize("seed", [20240611, 7])
def test_mutated_streams_never_crash(tmp, seed):
    run = subprocess.run([sys.executable, str(HERE / "store_fuzz.py"), tmp, str(seed), "2000", "400"],
                         capture_output=True, text=True, env=child_environment(), timeout=300)
    current = os.path.join(tmp, "current")
    last = open(current).read() if os.path.exists(current) else ""
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-3000:]}\nlast input: {last[:4000]}"
    counts = json.loads(run.stdout.strip().splitlines()[-1])
    # The mutations reach past the decoder: some streams are accepted and
    # some fail the store's own checks.
    assert counts["ok"] > 0 and counts["TVN-7001: invalid Arrow IPC batch:"] > 0
    assert counts["chunk ok"] > 0 and counts["chunk TVN-7001: invalid Arrow IPC batch:"] > 0
