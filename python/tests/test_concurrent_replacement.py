"""Several processes replacing one segment or adjacency file at the same
moment: each succeeds, each reports the file it wrote itself, and what
stays is one writer's whole file. What stands at the temporary name is
reused when it is a plain leftover and never written through otherwise;
a writer's own file is its own whatever the umask, and a writer renames
nothing but its own file, whoever else writes there."""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pyarrow as pa
import pytest

import _tolvanedb_native as m
from store_support import ipc, read_bytes, write_text
from concurrency_support import blocked_on_lock, child_environment, run_together

WRITERS = 2
TRIALS = 30


# Sizes of the writers' files: large ones keep a writer at its file for a
# while; small ones bring writers to the temporary name at the same moment.
LARGE, SMALL = 10_000, 50


def segment_stream(writer, unit=LARGE):
    """A stream of its own for each writer, of a different length, so that
    a file mixed from two writers' bytes cannot pass for either."""
    rows = 2 * unit * (writer + 1)
    return ipc(pa.table({"w": pa.array([writer] * rows, pa.uint64())}))


def graph_edges(writer, unit=LARGE):
    vertices = unit * (writer + 1)
    return vertices, list(range(vertices - 1)), list(range(1, vertices))


def write_segment(path, writer, unit=LARGE):
    info = m.write_column_segment_from_ipc(path, segment_stream(writer, unit),
                                           "lz4" if writer else "none")
    return info["row_count"], info["codec"], info["payload_size"]


def build_graph(path, writer, unit=LARGE):
    built = m.build_csr(path, *graph_edges(writer, unit))
    return built["num_vertices"], built["num_edges"]


WRITES = {"segment": write_segment, "csr": build_graph}


def replace_worker(writer, what, root, trials, unit, barrier):
    """Writes trial after trial's file as soon as every writer is ready;
    returns what each call returned, or its error."""
    outcomes = []
    for trial in range(trials):
        barrier.wait()
        try:
            outcomes.append(WRITES[what](os.path.join(root, f"t{trial}"), writer, unit))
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
    reported = run_together(replace_worker, WRITERS, what, tmp, TRIALS, LARGE)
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


# ---- a writer's own file, whatever the umask ----------------------------------------

# A fresh process sets the umask, makes the write twice (the second meets
# the first's target) and prints what the last call returned.
UMASK_CHILD = textwrap.dedent("""
    import json, os, sys
    from test_concurrent_replacement import WRITES
    what, path, mask = sys.argv[1], sys.argv[2], int(sys.argv[3], 8)
    os.umask(mask)
    WRITES[what](path, 0)
    print(json.dumps(WRITES[what](path, 0)))
""")


def run_child(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=child_environment())


@pytest.mark.parametrize("what", WRITES)
@pytest.mark.parametrize("mask", [0o222, 0o277, 0o400, 0o077, 0o022], ids=oct)
def test_a_writer_finishes_under_any_umask(tmp, what, mask):
    path = os.path.join(tmp, "target")
    done = run_child(UMASK_CHILD, what, path, oct(mask))
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~mask
    assert not os.path.lexists(path + ".tmp")
    os.chmod(path, 0o644)  # readable again where this process is not root
    assert list(read_back(what, path)) == json.loads(done.stdout)


# ---- entries planted at the temporary name, met by many writers at once ------------

MANY_WRITERS = 8
PLANTED_TRIALS = 40
NOBODY = 65534


def plant_socket(path):
    # A socket's address is limited to about 100 bytes: bind a short one.
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(os.path.basename(path))
    finally:
        os.chdir(here)


def plant_read_only_file(path):
    write_text(path, "a read-only leftover")
    os.chmod(path, 0o444)


def plant_other_users_file(path):
    write_text(path, "another user's leftover")
    os.chmod(path, 0o600)
    os.chown(path, NOBODY, NOBODY)


# Each plants its entry at the temporary name `path` beside `victim`, a
# file of the test's own.
PLANTS = {
    "pipe": lambda path, victim: os.mkfifo(path),
    "dangling symlink": lambda path, victim: os.symlink(path + ".nowhere", path),
    "socket": lambda path, victim: plant_socket(path),
    "hard link": lambda path, victim: os.link(victim, path),
    "read-only file": lambda path, victim: plant_read_only_file(path),
    "another user's file": lambda path, victim: plant_other_users_file(path),
}


@pytest.mark.parametrize("what", WRITES)
@pytest.mark.parametrize("plant", PLANTS)
def test_many_writers_meeting_a_planted_entry_each_rename_their_own_file(tmp, what, plant):
    if plant == "another user's file" and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    victim = os.path.join(tmp, "victim")
    write_text(victim, "the victim's own bytes")
    for trial in range(PLANTED_TRIALS):
        PLANTS[plant](os.path.join(tmp, f"t{trial}.tmp"), victim)
    reported = run_together(replace_worker, MANY_WRITERS, what, tmp, PLANTED_TRIALS, SMALL)
    expected = [WRITES[what](os.path.join(tmp, "expected"), w, SMALL)
                for w in range(MANY_WRITERS)]
    for trial in range(PLANTED_TRIALS):
        path = os.path.join(tmp, f"t{trial}")
        assert [outcomes[trial] for outcomes in reported] == expected, trial
        assert read_back(what, path) in expected, trial
        assert not os.path.lexists(path + ".tmp"), trial
    assert read_bytes(victim) == b"the victim's own bytes"
    assert os.stat(victim).st_nlink == 1


# ---- two users writing one path ---------------------------------------------------

# A writer that gets ready as root (the module and its libraries load from
# root's home), then becomes the user it is given, sets its umask, says it
# is ready and writes when told to. It prints what the call did and when
# it returned.
USER_WRITER = textwrap.dedent("""
    import json, os, sys, time
    import pyarrow as pa
    import _tolvanedb_native as m
    path, rows, uid, mask = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4], 8)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, pa.schema([("w", pa.uint64())])) as writer:
        writer.write_table(pa.table({"w": pa.array([rows] * rows, pa.uint64())}))
    stream = sink.getvalue().to_pybytes()
    if uid != os.getuid():
        os.setgid(uid)
        os.setuid(uid)
    os.umask(mask)
    print("ready", flush=True)
    sys.stdin.read(1)
    try:
        outcome = ["ok", m.write_column_segment_from_ipc(path, stream)["row_count"]]
    except m.TolvaneDbError as error:
        outcome = ["error", str(error)]
    print(json.dumps([outcome, time.monotonic()]), flush=True)
""")

ROOT_ROWS, USER_ROWS = 2_000_000, 12_000_000
TWO_USER_DELAYS = [0.005, 0.02, 0.05] * 4


def start_user_writer(path, rows, uid, mask):
    writer = subprocess.Popen([sys.executable, "-c", USER_WRITER, path, str(rows), str(uid),
                               oct(mask)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert writer.stdout.readline() == "ready\n"
    return writer


def go(writer):
    writer.stdin.write("go")
    writer.stdin.close()


def finish(writer):
    out = writer.stdout.read()
    assert writer.wait(timeout=120) == 0
    return json.loads(out)


@pytest.fixture
def shared_dir():
    """A directory that root and another user may both write in."""
    path = tempfile.mkdtemp(prefix="tvn-shared-")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path)


@pytest.mark.skipif(os.geteuid() != 0, reason="becoming another user needs root")
@pytest.mark.parametrize("delay", TWO_USER_DELAYS)
def test_two_users_writing_one_path_never_swap_results(shared_dir, delay):
    path = os.path.join(shared_dir, "s.col")
    first = start_user_writer(path, ROOT_ROWS, 0, 0o077)
    second = start_user_writer(path, USER_ROWS, NOBODY, 0o022)
    go(first)
    time.sleep(delay)
    go(second)
    results = {ROOT_ROWS: finish(first), USER_ROWS: finish(second)}
    succeeded = []
    for rows, (outcome, returned_at) in results.items():
        if outcome[0] == "ok":
            assert outcome[1] == rows  # the info of its own file
            succeeded.append((returned_at, rows))
        else:
            # Only the second user can meet a file it may not open: root's.
            assert (rows, outcome[1]) == (USER_ROWS, "TVN-9000: Permission denied (os error 13)")
    # The writer that returned last renamed last, so its file is the one on
    # disk; a swap would leave the other's bytes there.
    last_rows = max(succeeded)[1]
    assert m.read_column_segment_info(path)["row_count"] == last_rows
    assert m.decode_column_segment(path)["batches"] == [{"row_count": last_rows,
                                                         "column_count": 1}]
    assert not os.path.lexists(path + ".tmp")


# ---- a writer whose temporary file is replaced under it -------------------------

@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_a_writer_whose_temporary_file_was_replaced_renames_nothing(tmp):
    path = os.path.join(tmp, "s.col")
    old = m.write_column_segment_from_ipc(path, segment_stream(0))
    sized = os.path.join(tmp, "sized.col")
    subprocess.run([sys.executable, "-c", WRITER, sized], check=True, capture_output=True)
    expected_size = os.path.getsize(sized)
    decoy = os.path.join(tmp, "decoy")
    write_text(decoy, "an outsider's bytes")
    # The writer's flush of its temporary file lasts three seconds, in which
    # an outsider puts a file of its own at the temporary name.
    writer = subprocess.Popen(
        ["strace", "-f", "--seccomp-bpf", "-o", os.devnull, "-e", "trace=fdatasync",
         "-e", "inject=fdatasync:delay_exit=3000000", sys.executable, "-c", WRITER, path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (os.path.exists(path + ".tmp") and os.path.getsize(path + ".tmp") == expected_size):
        assert time.monotonic() < deadline and writer.poll() is None
        time.sleep(0.01)
    time.sleep(0.2)
    os.rename(decoy, path + ".tmp")
    _, err = writer.communicate(timeout=60)
    assert writer.returncode != 0
    assert "TVN-9000: the temporary file was replaced before its rename" in err
    assert m.read_column_segment_info(path) == old
    assert read_bytes(path + ".tmp") == b"an outsider's bytes"
