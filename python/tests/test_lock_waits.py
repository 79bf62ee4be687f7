"""A call that waits for a lock another process holds ends on Ctrl-C: it
raises KeyboardInterrupt, has written nothing, and holds nothing, so the
same call succeeds once the lock is free. A signal handler that does not
raise lets the wait go on."""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

import _tolvanedb_native as m
from concurrency_support import blocked_on_lock, holding_lock
from store_support import IRI, NODE, EDGE, ipc, snapshot_dir, write_text

# The waiting call runs in a child process of its own; it prints what
# became of it. With "keep-going" its SIGINT handler only notes the signal.
CHILD = textwrap.dedent("""
    import signal, sys
    import pyarrow as pa
    import _tolvanedb_native as m

    what, path, handler = sys.argv[1:]
    def stream(**columns):
        table = pa.table(dict(columns, v=pa.array([7], pa.int64())))
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        return sink.getvalue().to_pybytes()

    edge = stream(src=pa.array([1], pa.uint64()), dst=pa.array([2], pa.uint64()))
    calls = {
        "append node": lambda: m.append_node_batch(path, "%(iri)s", "S", stream(), 5),
        "append edge": lambda: m.append_edge_batch(path, "%(iri)s", "S", edge, 5),
        "create node store": lambda: m.open_node_store(path, "%(iri)s", "T", True),
        "create bundle": lambda: m.create_bundle(path, True),
        "write segment": lambda: m.write_column_segment_from_ipc(path, stream()),
        "build csr": lambda: m.build_csr(path, 3, [0, 1], [1, 2]),
    }
    if handler == "keep-going":
        signal.signal(signal.SIGINT, lambda *_: print("handled", flush=True))
    try:
        calls[what]()
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""" % {"iri": IRI})


class Files:
    """A bundle "g" with a node and an edge store of one chunk each, and the
    lock each call waits for, with the files that call would write."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.bundle = os.path.join(tmp, "g")
        m.create_bundle(self.bundle)
        for kind in (NODE, EDGE):
            kind.open(self.bundle, create=True)
            kind.append(self.bundle, ipc(kind.user_table(2)))
        # A creator of store T meets its directory made, and locked, by
        # another creator that has not written the manifest yet.
        os.makedirs(NODE.store_dir(self.bundle, "T"))
        # A bundle made by a creator that holds its lock.
        os.makedirs(os.path.join(tmp, "h.tlvn"))
        self.segment = os.path.join(tmp, "s.col")
        self.csr = os.path.join(tmp, "g.csr")
        for leftover in (self.segment + ".tmp", self.csr + ".tmp"):
            write_text(leftover, "another writer's half file")

    def case(self, what):
        """The path the call is given and the path whose lock it waits for."""
        return {
            "append node": (self.bundle, NODE.store_dir(self.bundle)),
            "append edge": (self.bundle, EDGE.store_dir(self.bundle)),
            "create node store": (self.bundle, NODE.store_dir(self.bundle, "T")),
            "create bundle": (os.path.join(self.tmp, "h"), os.path.join(self.tmp, "h.tlvn")),
            "write segment": (self.segment, self.segment + ".tmp"),
            "build csr": (self.csr, self.csr + ".tmp"),
        }[what]


WAITS = ["append node", "append edge", "create node store", "create bundle", "write segment",
         "build csr"]


@contextlib.contextmanager
def waiting_call(what, path, handler="default"):
    """A child process making the call, once it waits for the lock; it is
    killed if it is still there when the block ends."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, what, path, handler],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        blocked_on_lock(child.pid)
        yield child
    finally:
        child.kill()
        child.communicate()


@pytest.fixture
def files(tmp):
    return Files(tmp)


@pytest.mark.parametrize("what", WAITS)
def test_ctrl_c_ends_the_wait_and_nothing_is_written(files, what):
    path, locked = files.case(what)
    before = snapshot_dir(files.tmp)
    with holding_lock(locked), waiting_call(what, path) as child:
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        assert (out.strip(), child.returncode) == ("KeyboardInterrupt", 0), err
        assert snapshot_dir(files.tmp) == before
    # It holds nothing: the same call succeeds once the lock is free.
    again = subprocess.run([sys.executable, "-c", CHILD, what, path, "default"],
                           capture_output=True, text=True, timeout=60)
    assert again.stdout.strip() == "returned", again.stderr


@pytest.mark.parametrize("kind", [NODE, EDGE], ids=["node", "edge"])
def test_an_interrupted_append_adds_no_row(files, kind):
    path, locked = files.case(f"append {kind.word}")
    with holding_lock(locked), waiting_call(f"append {kind.word}", path) as child:
        child.send_signal(signal.SIGINT)
        assert child.communicate(timeout=10)[0].strip() == "KeyboardInterrupt"
    assert kind.summary(files.bundle)["row_count"] == 2
    assert kind.append(files.bundle, ipc(kind.user_table(1)))[f"start_{kind.id}"] == 2
    assert kind.summary(files.bundle)["row_count"] == 3


def test_a_handler_that_does_not_raise_lets_the_wait_go_on(files):
    path, locked = files.case("append node")
    with holding_lock(locked) as release, waiting_call("append node", path, "keep-going") as child:
        child.send_signal(signal.SIGINT)
        assert select.select([child.stdout], [], [], 10)[0], "the handler did not run"
        assert child.stdout.readline().strip() == "handled"
        blocked_on_lock(child.pid)  # still waiting after its handler ran
        release()
        out, err = child.communicate(timeout=60)
        assert out.split() == ["returned"], err
    scanned = m.execute_plan(files.bundle, json.dumps(
        {"op": "node_scan", "class_iri": IRI, "local_name": "S"}))
    assert len(scanned) == 1
    assert NODE.summary(files.bundle)["row_count"] == 3
