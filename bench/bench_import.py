"""Import time of the module against `import pyarrow`, each in fresh
interpreters (median of repeated runs).

Needs the module installed (bash scripts/install.sh, or pip install .).
Run: python3 bench/bench_import.py"""

import statistics
import subprocess
import sys


def median_import_seconds(module: str, runs: int = 21) -> float:
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    times = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  check=True).stdout) for _ in range(runs)]
    return statistics.median(times)


if __name__ == "__main__":
    ours = median_import_seconds("_tolvanedb_native")
    peer = median_import_seconds("pyarrow")
    print(f"import _tolvanedb_native  {ours * 1e3:7.1f} ms")
    print(f"import pyarrow            {peer * 1e3:7.1f} ms")
    print(f"ratio                     {ours / peer:7.2f}x")
