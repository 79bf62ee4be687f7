"""Running workers in several processes at the same moment, starting a
fresh Python process that sees what this one sees, holding the engine's
locks from a test, and seeing another process wait for one."""

import contextlib
import fcntl
import multiprocessing
import os
import sys
import time

TESTS = os.path.dirname(os.path.abspath(__file__))


def child_environment(**extra):
    """The environment of a fresh Python process that imports the test
    modules and the installed module as this one does, with `extra` set."""
    path = os.pathsep.join(filter(None, [TESTS, *sys.path]))
    return dict(os.environ, PYTHONPATH=path, **extra)


def _report(worker, index, args, barrier, results):
    results.put((index, worker(index, *args, barrier)))


def run_together(worker, count, *args):
    """Runs `worker(index, *args, barrier)` in `count` fresh processes that
    share `barrier`, for the worker to wait on before each step it takes at
    the same moment as the others; returns what each returned, in index
    order. `worker` must be a module-level function."""
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(count)
    results = context.Queue()
    processes = [context.Process(target=_report, args=(worker, i, args, barrier, results))
                 for i in range(count)]
    for process in processes:
        process.start()
    reported = dict(results.get(timeout=300) for _ in processes)
    for process in processes:
        process.join(timeout=60)
        assert process.exitcode == 0
    return [reported[i] for i in range(count)]


@contextlib.contextmanager
def holding_lock(path):
    """Holds the exclusive flock of `path` (a directory or a file), as a
    writer of the engine holds it, until the block ends or the function it
    yields is called."""
    fd = os.open(path, os.O_RDONLY)
    held = True

    def release():
        nonlocal held
        if held:
            os.close(fd)
            held = False

    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield release
    finally:
        release()


def blocked_on_lock(pid, timeout=30.0):
    """Returns once process `pid` waits for a flock that another holds, as
    /proc/locks lists it (a line "N: -> FLOCK ... WRITE pid ...")."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/locks") as locks:
            for line in locks:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid):
                    return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never waited for a lock")
