"""The file system as outside input: paths holding a NUL byte, links planted
at temporary names, pipes and directories where files belong, directories
that may be written but not read, files where directories belong, and a
directory sync that fails after a file was replaced."""

import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import _tolvanedb_native as m
from c_shims import compile_shim
from store_support import (EDGE, IRI, KINDS, NODE, engine_error, ipc, kind_id, read_bytes,
                           scan_batches, snapshot_dir, write_text)

NUL_BYTE = "TVN-9000: path contains a NUL byte"
NOT_REGULAR = "TVN-9000: not a regular file"
IS_A_DIRECTORY = "TVN-9000: Is a directory (os error 21)"
NOT_A_DIRECTORY = "TVN-9000: Not a directory (os error 20)"


class Files:
    """A bundle "g" with a node and an edge store of one chunk each, a
    column segment, an adjacency file and a file named "victim", all under
    one directory."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.bundle = os.path.join(tmp, "g")
        m.create_bundle(self.bundle)
        for kind in KINDS:
            kind.open(self.bundle, create=True)
            kind.append(self.bundle, self.stream(kind))
        self.segment = os.path.join(tmp, "s.col")
        m.write_column_segment_from_ipc(self.segment, self.stream())
        self.csr = os.path.join(tmp, "g.csr")
        m.build_csr(self.csr, 3, [0, 1], [1, 2])
        self.victim = os.path.join(tmp, "victim")
        write_text(self.victim, "the victim's own bytes")

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    @staticmethod
    def stream(kind=NODE, rows=2):
        return ipc(kind.user_table(rows))

    def chunk(self, kind=NODE, number=0):
        return os.path.join(kind.store_dir(self.bundle), "chunks", f"{number:08d}.col")


@pytest.fixture
def files(tmp):
    return Files(tmp)


# ---- a NUL byte names no file ---------------------------------------------------

def scan_plan(bundle):
    return m.execute_plan(bundle, json.dumps({"op": "node_scan", "class_iri": IRI, "local_name": "S"}))


NUL_CASES = [
    # bundles
    ("create_bundle", lambda f: m.create_bundle(f.path("new\0x")), NUL_BYTE),
    ("create_bundle over a bundle", lambda f: m.create_bundle(f.bundle + "\0x", True), NUL_BYTE),
    ("create_bundle below", lambda f: m.create_bundle(f.path("new\0x", "g")), NUL_BYTE),
    ("open_bundle", lambda f: m.open_bundle(f.bundle + "\0x"), "TVN-9003: "),
    ("open_database", lambda f: m.open_database(f.bundle + "\0x"), "TVN-9003: "),
    # stores
    ("open_node_store", lambda f: NODE.open(f.bundle + "\0x", create=True), "TVN-9003: "),
    ("list_edge_stores", lambda f: m.list_edge_stores(f.bundle + "\0x"), "TVN-9003: "),
    ("append_node_batch", lambda f: NODE.append(f.bundle + "\0x", f.stream()), "TVN-9003: "),
    ("scan_edge_store", lambda f: EDGE.scan(f.bundle + "\0x"), "TVN-9003: "),
    ("execute_plan", lambda f: scan_plan(f.bundle + "\0x"), "TVN-9003: "),
    # segments
    ("write over another file", lambda f: m.write_column_segment_from_ipc(f.victim + "\0.col", f.stream()),
     NUL_BYTE),
    ("write below a new directory",
     lambda f: m.write_column_segment_from_ipc(f.path("sub\0x", "s.col"), f.stream()), NUL_BYTE),
    ("read_column_segment_info", lambda f: m.read_column_segment_info(f.segment + "\0junk"), NUL_BYTE),
    ("decode_column_segment", lambda f: m.decode_column_segment(f.segment + "\0junk"), NUL_BYTE),
    # graphs
    ("build_csr over another file", lambda f: m.build_csr(f.victim + "\0.csr", 2, [0], [1]), NUL_BYTE),
    ("build_csc below a new directory", lambda f: m.build_csc(f.path("sub\0x", "g.csr"), 2, [0], [1]),
     NUL_BYTE),
    ("read_csr", lambda f: m.read_csr(f.csr + "\0junk"), NUL_BYTE),
    ("csr_neighbors", lambda f: m.csr_neighbors(f.csr + "\0junk", 0), NUL_BYTE),
]


@pytest.mark.parametrize("call,expected", [c[1:] for c in NUL_CASES], ids=[c[0] for c in NUL_CASES])
def test_a_path_holding_a_nul_byte_names_no_file(files, call, expected):
    before = snapshot_dir(files.tmp)
    assert engine_error(lambda: call(files)).startswith(expected)
    assert snapshot_dir(files.tmp) == before  # nothing created, nothing written


# The extension rule replaces what follows the last dot of a bundle path;
# a NUL there must not vanish with it and name the bundle without it.
NUL_EXTENSION_PATHS = [".tlvn\0", ".\0", ".db\0zz", ".tlvn\0.db", ".TLVN\0/"]

NUL_EXTENSION_CALLS = [
    ("create_bundle", lambda path: m.create_bundle(path), NUL_BYTE),
    ("create_bundle exist_ok", lambda path: m.create_bundle(path, True), NUL_BYTE),
    ("open_bundle", lambda path: m.open_bundle(path), "TVN-9003: "),
    ("open_database", lambda path: m.open_database(path, "r"), "TVN-9003: "),
    ("open_node_store", lambda path: NODE.open(path, create=True), "TVN-9003: "),
    ("open_edge_store", lambda path: EDGE.open(path, "T", create=True), "TVN-9003: "),
    ("list_node_stores", lambda path: m.list_node_stores(path), "TVN-9003: "),
    ("append_node_batch", lambda path: NODE.append(path, Files.stream()), "TVN-9003: "),
    ("append_edge_batch", lambda path: EDGE.append(path, Files.stream(EDGE)), "TVN-9003: "),
    ("scan_node_store", lambda path: NODE.scan(path), "TVN-9003: "),
    ("scan_edge_store_summary", lambda path: EDGE.summary(path), "TVN-9003: "),
    ("execute_plan", scan_plan, "TVN-9003: "),
]


@pytest.mark.parametrize("suffix", NUL_EXTENSION_PATHS)
@pytest.mark.parametrize("call,expected", [c[1:] for c in NUL_EXTENSION_CALLS],
                         ids=[c[0] for c in NUL_EXTENSION_CALLS])
def test_a_nul_after_the_last_dot_of_a_bundle_path_names_no_bundle(files, call, expected, suffix):
    # "g" + suffix would be g.tlvn, the bundle that exists, without its NUL;
    # "h" + suffix a new bundle h.tlvn.
    for stem in ("g", "h"):
        before = snapshot_dir(files.tmp)
        assert engine_error(lambda: call(files.path(stem + suffix))).startswith(expected)
        assert snapshot_dir(files.tmp) == before  # nothing created, nothing written


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_a_chunk_path_holding_a_nul_byte_is_not_read(files, kind):
    # A manifest may name a chunk with an escaped NUL; the file before the
    # NUL is not the chunk it names.
    manifest = json.loads(read_bytes(kind.manifest_path(files.bundle)))
    manifest["chunks"][0]["path"] += "\0.old"
    write_text(kind.manifest_path(files.bundle), json.dumps(manifest, indent=2) + "\n")
    assert engine_error(lambda: kind.scan(files.bundle)) == NUL_BYTE
    assert engine_error(lambda: kind.summary(files.bundle)) == NUL_BYTE


# ---- a temporary file is never written through a link ---------------------------

def plant_store(files, kind):
    """A store directory without a manifest, as a creator meets it."""
    os.makedirs(os.path.join(kind.store_dir(files.bundle, "T"), "chunks"))


# (what, the temporary name, the target it becomes, what prepares the
# directory, the write)
LINK_CASES = [
    ("bundle MANIFEST", "h.tlvn/MANIFEST.tmp", "h.tlvn/MANIFEST",
     lambda f: os.mkdir(f.path("h.tlvn")), lambda f: m.create_bundle(f.path("h"), True)),
    ("fresh store manifest", "g.tlvn/nodes/T/_manifest.json.tmp", "g.tlvn/nodes/T/_manifest.json",
     lambda f: plant_store(f, NODE), lambda f: NODE.open(f.bundle, "T", create=True)),
    ("store manifest on append", "g.tlvn/edges/S/_manifest.json.tmp", "g.tlvn/edges/S/_manifest.json",
     None, lambda f: EDGE.append(f.bundle, f.stream(EDGE))),
    ("chunk", "g.tlvn/nodes/S/chunks/00000001.col.tmp", "g.tlvn/nodes/S/chunks/00000001.col",
     None, lambda f: NODE.append(f.bundle, f.stream())),
    ("column segment", "s.col.tmp", "s.col",
     None, lambda f: m.write_column_segment_from_ipc(f.segment, f.stream(rows=5))),
    ("adjacency file", "g.csr.tmp", "g.csr",
     None, lambda f: m.build_csr(f.csr, 4, [0], [3])),
]


@pytest.mark.parametrize("dangling", [False, True], ids=["to a file", "dangling"])
@pytest.mark.parametrize("tmp_name,target,prepare,write", [c[1:] for c in LINK_CASES],
                         ids=[c[0] for c in LINK_CASES])
def test_a_link_at_the_temporary_name_is_replaced_not_followed(files, tmp_name, target, prepare,
                                                               write, dangling):
    if prepare:
        prepare(files)
    pointed = files.path("elsewhere") if dangling else files.victim
    os.symlink(pointed, files.path(tmp_name))
    write(files)
    assert read_bytes(files.victim) == b"the victim's own bytes"
    assert not os.path.lexists(files.path("elsewhere"))
    assert stat.S_ISREG(os.lstat(files.path(target)).st_mode)
    assert not os.path.lexists(files.path(tmp_name))


def test_a_leftover_temporary_file_is_still_replaced(files):
    write_text(files.segment + ".tmp", "x" * 10000)
    info = m.write_column_segment_from_ipc(files.segment, files.stream(rows=3))
    assert m.read_column_segment_info(files.segment) == info
    assert not os.path.lexists(files.segment + ".tmp")


# ---- no reader waits on a pipe ---------------------------------------------------

# (what, the file that is replaced, the call, as Python text over the
# names `bundle` and `path`)
READER_CASES = [
    ("scan_node_store", "chunk", "m.scan_node_store(bundle, IRI, 'S')"),
    ("scan_edge_store_summary", "edge chunk", "m.scan_edge_store_summary(bundle, IRI, 'S')"),
    ("append_node_batch", "chunk", "m.append_node_batch(bundle, IRI, 'S', stream)"),
    ("execute_plan", "chunk",
     "m.execute_plan(bundle, '{\"op\": \"node_scan\", \"class_iri\": \"%s\", \"local_name\": \"S\"}' % IRI)"),
    ("create_bundle", "MANIFEST", "m.create_bundle(bundle, True)"),
    ("read_column_segment_info", "segment", "m.read_column_segment_info(path)"),
    ("decode_column_segment", "segment", "m.decode_column_segment(path)"),
    ("read_csr", "csr", "m.read_csr(path)"),
    ("csr_neighbors", "csr", "m.csr_neighbors(path, 0)"),
]

READER = textwrap.dedent("""
    import sys
    import _tolvanedb_native as m
    bundle, path, IRI, stream = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    try:
        {call}
    except m.TolvaneDbError as error:
        print(error)
    else:
        print("no error")
""")


def reader_target(files, which):
    return {
        "chunk": files.chunk(),
        "edge chunk": files.chunk(EDGE),
        "MANIFEST": os.path.join(files.bundle + ".tlvn", "MANIFEST"),
        "segment": files.segment,
        "csr": files.csr,
    }[which]


@pytest.mark.parametrize("replacement,expected", [("fifo", NOT_REGULAR), ("directory", IS_A_DIRECTORY)])
@pytest.mark.parametrize("which,call", [c[1:] for c in READER_CASES], ids=[c[0] for c in READER_CASES])
def test_a_reader_refuses_what_is_not_a_regular_file(files, which, call, replacement, expected):
    path = reader_target(files, which)
    os.remove(path)
    if replacement == "fifo":
        os.mkfifo(path)
    else:
        os.mkdir(path)
    # In a process of its own: a reader that opened the pipe as a plain
    # file would wait for a writer forever.
    command = [sys.executable, "-c", READER.format(call=call), files.bundle, path, IRI,
               files.stream().hex()]
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the reader blocked")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == expected


# ---- creating below a file ------------------------------------------------------

def blocker_store(files, kind):
    os.makedirs(os.path.join(files.bundle + ".tlvn", kind.parent), exist_ok=True)
    write_text(kind.store_dir(files.bundle, "T"), "a file, not a store")
    return lambda: kind.open(files.bundle, "T", create=True)


BLOCKED_CASES = [
    ("create_bundle", lambda f: lambda: m.create_bundle(f.path("victim", "g"))),
    ("write_column_segment_from_ipc",
     lambda f: lambda: m.write_column_segment_from_ipc(f.path("victim", "sub", "s.col"), f.stream())),
    ("build_csr", lambda f: lambda: m.build_csr(f.path("victim", "sub", "g.csr"), 2, [0], [1])),
    ("open_node_store", lambda f: blocker_store(f, NODE)),
    ("open_edge_store", lambda f: blocker_store(f, EDGE)),
]


@pytest.mark.parametrize("make_call", [c[1] for c in BLOCKED_CASES], ids=[c[0] for c in BLOCKED_CASES])
def test_creating_a_directory_below_a_file_is_not_a_directory(files, make_call):
    call = make_call(files)
    before = snapshot_dir(files.tmp)
    assert engine_error(call) == NOT_A_DIRECTORY
    assert snapshot_dir(files.tmp) == before


# ---- directories that may be written but not read -----------------------------

def without_dac_override():
    """The command prefix that runs a child without the capabilities that
    let root read any directory, or none when not root."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("running as root needs setpriv to drop the DAC override")
    caps = "-dac_override,-dac_read_search"
    return ["setpriv", f"--inh-caps={caps}", f"--bounding-set={caps}"]


WRITER = textwrap.dedent("""
    import json, os, sys
    import _tolvanedb_native as m
    bundle, path, IRI, stream = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    try:
        os.listdir(sys.argv[5])
        sys.exit("the write-only directory can be read")
    except PermissionError:
        pass
    results = []
    for _ in range(2):
        results.append({call})
    print(json.dumps(results))
""")

# (what, the directory made write-only, the call made twice, as Python text)
WRITE_ONLY_CASES = [
    ("segment write", "out", "m.write_column_segment_from_ipc(path + '/s.col', stream)['row_count']"),
    ("append into chunks/", "g.tlvn/nodes/S/chunks", "m.append_node_batch(bundle, IRI, 'S', stream)['end_nid']"),
    ("bundle in its parent", "out", "m.create_bundle(path + '/h', True)['format_version']"),
    ("store in edges/", "g.tlvn/edges", "m.open_edge_store(bundle, IRI, 'T', True)['next_eid']"),
]
WRITE_ONLY_RESULTS = {"segment write": [2, 2], "append into chunks/": [4, 6],
                      "bundle in its parent": [1, 1], "store in edges/": [0, 0]}


@pytest.mark.parametrize("what,directory,call", WRITE_ONLY_CASES, ids=[c[0] for c in WRITE_ONLY_CASES])
def test_a_write_only_directory_takes_writes_whose_sync_cannot_open_it(files, what, directory, call):
    prefix = without_dac_override()
    os.makedirs(files.path(directory), exist_ok=True)
    os.chmod(files.path(directory), 0o333)
    try:
        command = prefix + [sys.executable, "-c", WRITER.format(call=call), files.bundle,
                            files.path("out"), IRI, files.stream().hex(), files.path(directory)]
        run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    finally:
        os.chmod(files.path(directory), 0o755)
    assert run.returncode == 0, run.stderr
    # Each call reported its success once: a retry would have duplicated it.
    assert json.loads(run.stdout) == WRITE_ONLY_RESULTS[what]
    if what == "append into chunks/":
        assert [b.num_rows for b in scan_batches(NODE.scan(files.bundle))] == [2, 2, 2]


# ---- a failed directory sync after the rename ----------------------------------

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Fails fsync and fdatasync with EIO on every directory or every regular
   file, as FSYNC_SHIM_FAILS says, and notes each failure on stderr. */
static int fails(int fd) {
  const char* kind = getenv("FSYNC_SHIM_FAILS");
  struct stat st;
  if (kind == NULL || fstat(fd, &st) != 0) return 0;
  int hit = strcmp(kind, "directory") == 0 ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (hit) fprintf(stderr, "shim: failed a %s sync\n", kind);
  return hit;
}

static int pass(const char* name, int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  return real(fd);
}

int fsync(int fd) {
  if (fails(fd)) { errno = EIO; return -1; }
  return pass("fsync", fd);
}

int fdatasync(int fd) {
  if (fails(fd)) { errno = EIO; return -1; }
  return pass("fdatasync", fd);
}
"""


@pytest.fixture(scope="module")
def fsync_shim(tmp_path_factory):
    return compile_shim(tmp_path_factory, "fsync_shim", SHIM)


SYNCED_WRITES = textwrap.dedent("""
    import json, sys
    import _tolvanedb_native as m
    bundle, path, IRI, stream = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    def outcome(call):
        try:
            return call()
        except m.TolvaneDbError as error:
            return str(error)
    print(json.dumps([
        outcome(lambda: m.create_bundle(path + "/h")["format_version"]),
        outcome(lambda: m.open_node_store(path + "/h", IRI, "S", True)["next_nid"]),
        outcome(lambda: m.append_node_batch(bundle, IRI, "S", stream)["end_nid"]),
        outcome(lambda: m.write_column_segment_from_ipc(path + "/s.col", stream)["row_count"]),
        outcome(lambda: m.build_csr(path + "/g.csr", 4, [0], [3])["num_vertices"]),
    ]))
""")


def synced_writes(files, shim, failing):
    env = dict(os.environ, LD_PRELOAD=shim, FSYNC_SHIM_FAILS=failing)
    command = [sys.executable, "-c", SYNCED_WRITES, files.bundle, files.tmp, IRI, files.stream().hex()]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert f"shim: failed a {failing} sync" in run.stderr
    return json.loads(run.stdout)


def test_a_failed_directory_sync_after_the_rename_is_not_reported(files, fsync_shim):
    assert synced_writes(files, fsync_shim, "directory") == [1, 0, 4, 2, 4]
    # Every call happened exactly once.
    assert m.open_bundle(files.path("h"))["format_version"] == 1
    assert NODE.open(files.path("h"))["next_nid"] == 0
    assert [b.num_rows for b in scan_batches(NODE.scan(files.bundle))] == [2, 2]
    assert m.read_column_segment_info(files.segment)["row_count"] == 2
    assert m.read_csr(files.csr)["num_vertices"] == 4


def test_a_failed_file_sync_leaves_every_target_as_it_was(files, fsync_shim):
    before = snapshot_dir(files.tmp)
    eio = "TVN-9000: Input/output error (os error 5)"
    bundle, store, append, segment, csr = synced_writes(files, fsync_shim, "file")
    assert [bundle, append, segment, csr] == [eio] * 4
    assert store.startswith("TVN-9004: ")  # the bundle never got its MANIFEST
    after = snapshot_dir(files.tmp)
    # Only temporary files and empty directories were added.
    added = {path: data for path, data in after.items() if path not in before}
    assert all(data is None or path.endswith(".tmp") for path, data in added.items()), added
    assert {path: after[path] for path in before} == before
