"""Several processes replacing one segment or adjacency file at the same
moment: each succeeds, each reports the file it wrote itself, and what
stays is one writer's whole file. What stands at the temporary name is
reused when it is a plain leftover and never written through otherwise."""

import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import _tolvanedb_native as m
from store_support import ipc, read_bytes, write_text
from concurrency_support import blocked_on_lock, run_together

WRITERS = 2
TRIALS = 30


def segment_stream(writer):
    """A stream of its own for each writer, of a different length, so that
    a file mixed from two writers' bytes cannot pass for either."""
    rows = 20_000 * (writer + 1)
    return ipc(pa.table({"w": pa.array([writer] * rows, pa.uint64())}))


def graph_edges(writer):
    vertices = 10_000 * (writer + 1)
    return vertices, list(range(vertices - 1)), list(range(1, vertices))


def write_segment(path, writer):
    info = m.write_column_segment_from_ipc(path, segment_stream(writer), "lz4" if writer else "none")
    return info["row_count"], info["codec"], info["payload_size"]


def build_graph(path, writer):
    built = m.build_csr(path, *graph_edges(writer))
    return built["num_vertices"], built["num_edges"]


WRITES = {"segment": write_segment, "csr": build_graph}


def replace_worker(writer, what, root, barrier):
    """Writes trial after trial's file as soon as every writer is ready;
    returns what each call returned, or its error."""
    outcomes = []
    for trial in range(TRIALS):
        barrier.wait()
        try:
            outcomes.append(WRITES[what](os.path.join(root, f"t{trial}"), writer))
        except m.TolvaneDbError as error:
            outcomes.append(str(error))
    return outcomes


def read_back(what, path):
    if what == "segment":
        info = m.read_column_segment_info(path)
        m.decode_column_segment(path)  # the whole payload decodes
        return info["row_count"], info["codec"], info["payload_size"]
    graph = m.read_csr(path)
    return graph["num_vertices"], graph["num_edges"]


@pytest.mark.parametrize("what", WRITES)
def test_writers_of_one_path_each_rename_their_own_file(tmp, what):
    reported = run_together(replace_worker, WRITERS, what, tmp)
    # What each writer's call returns when its own file is the one read.
    expected = [WRITES[what](os.path.join(tmp, "expected"), w) for w in range(WRITERS)]
    for trial in range(TRIALS):
        path = os.path.join(tmp, f"t{trial}")
        for writer in range(WRITERS):
            assert reported[writer][trial] == expected[writer], (trial, writer)
        assert read_back(what, path) in expected, trial
        assert not os.path.lexists(path + ".tmp"), trial


# ---- what stands at the temporary name ------------------------------------------

def test_a_leftover_temporary_file_is_reused(tmp):
    path = os.path.join(tmp, "s.col")
    write_text(path + ".tmp", "the rest of an interrupted write " * 1000)
    leftover = os.stat(path + ".tmp").st_ino
    info = m.write_column_segment_from_ipc(path, segment_stream(0))
    assert os.stat(path).st_ino == leftover
    assert m.read_column_segment_info(path) == info
    assert not os.path.lexists(path + ".tmp")


PLANTED = {
    "symbolic link": os.symlink,
    "hard link": os.link,
}


@pytest.mark.parametrize("what", WRITES)
@pytest.mark.parametrize("plant", PLANTED.values(), ids=PLANTED)
def test_a_link_at_the_temporary_name_leaves_its_target_unchanged(tmp, what, plant):
    victim = os.path.join(tmp, "victim")
    write_text(victim, "the victim's own bytes")
    path = os.path.join(tmp, "target")
    plant(victim, path + ".tmp")
    result = WRITES[what](path, 0)
    assert read_bytes(victim) == b"the victim's own bytes"
    assert os.stat(victim).st_nlink == 1
    assert read_back(what, path) == result
    assert not os.path.lexists(path + ".tmp")


# ---- a writer that stops while it holds the temporary file ------------------------

# A writer stopped half way: it holds the temporary file's lock with part
# of its bytes written, then stops itself.
STOPPED_WRITER = textwrap.dedent("""
    import fcntl, os, signal, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, b"TLVN half of a file")
    os.kill(os.getpid(), signal.SIGSTOP)
""")

WRITER = textwrap.dedent("""
    import sys
    import pyarrow as pa
    import _tolvanedb_native as m
    stream = pa.BufferOutputStream()
    with pa.ipc.new_stream(stream, pa.schema([("w", pa.uint64())])) as writer:
        writer.write_table(pa.table({"w": pa.array([7] * 1000, pa.uint64())}))
    print(m.write_column_segment_from_ipc(sys.argv[1], stream.getvalue().to_pybytes())["row_count"])
""")


def test_a_stopped_writer_holding_the_temporary_file_corrupts_nothing(tmp):
    path = os.path.join(tmp, "s.col")
    first = m.write_column_segment_from_ipc(path, segment_stream(0))
    stopped = subprocess.Popen([sys.executable, "-c", STOPPED_WRITER, path + ".tmp"])
    try:
        os.waitpid(stopped.pid, os.WUNTRACED)  # until it has stopped
        writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE,
                                  text=True)
        blocked_on_lock(writer.pid)
        # The writer waits for the stopped one; the target stays whole.
        assert m.read_column_segment_info(path) == first
        stopped.kill()  # its lock goes with it; its half file stays unrenamed
        assert writer.communicate(timeout=60)[0].strip() == "1000"
        assert writer.returncode == 0
    finally:
        stopped.kill()
        stopped.wait()
    assert m.read_column_segment_info(path)["row_count"] == 1000
    assert m.decode_column_segment(path)["batches"] == [{"row_count": 1000, "column_count": 1}]
    assert not os.path.lexists(path + ".tmp")
