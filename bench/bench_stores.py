"""Node store benchmarks: appends, scans and their memory, each figure with
its ratio against a peer measured in the same run.

    python3 bench/bench_stores.py [--rows N] [--workdir DIR]

Needs pyarrow, numpy and the module installed (bash scripts/install.sh, or
pip install .). Writes a few GB under the work directory (a fresh
temporary directory by default, removed at the end) and runs in about two
minutes with the default 10 million rows.

Figures and targets:
  append     100 appends of 100,000 rows (u64, f64, short string) against
             pyarrow writing the same batches as 100 IPC stream files  <= 1.3x
             also against the peer syncing each file, and both on a
             memory file system (/dev/shm) where syncing costs nothing  report
  fsync      what making those files durable costs the pyarrow peer (the
             store's appends always pay it: each append syncs its chunk,
             the chunk directory, the manifest and the store directory) report
  first      small appends to a store whose first chunk is 1 GB against
             one whose first chunk is 1 MB                             ~ 1x
  chunks     the 10,000th small append against the 10th                <= 3x
  scan       a scan without snapshot against reading the 100 chunk
             files' bytes                                              <= 1.2x
  snapshot   a scan at a snapshot that hides half the rows against
             pyarrow reading the streams, filtering by the same rule
             and writing IPC; once with whole chunks hidden, once with
             every other row hidden                                    <= 1.2x
  memory     peak memory added by a full scan against the bytes it
             returns                                                   <= 1.5x
"""

import os

# numpy's BLAS threads would spin beside the timed calls; nothing here uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402

import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import _tolvanedb_native as m  # noqa: E402

IRI = "urn:bench:Node"
RESULTS = []


# ---- reporting ----------------------------------------------------------------

def report(name, engine, peer, peer_name, target=None, unit="s"):
    ratio = engine / peer if peer else float("inf")
    verdict = ""
    if target is not None:
        verdict = "  ok" if ratio <= target else f"  MISSED (target <= {target}x)"
    print(f"{name:<44} engine {engine:9.4f} {unit}   {peer_name} {peer:9.4f} {unit}   "
          f"ratio {ratio:6.3f}x{verdict}", flush=True)
    RESULTS.append({"figure": name, "engine": engine, "peer": peer, "peer_name": peer_name,
                    "ratio": ratio, "target": target})


def best_of(repeats, run):
    return min(run() for _ in range(repeats))


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


# ---- data -----------------------------------------------------------------------

def make_batch(first_row, rows):
    ids = np.arange(first_row, first_row + rows, dtype=np.uint64)
    return pa.record_batch({
        "key": pa.array(ids),
        "score": pa.array(ids.astype(np.float64) * 0.5),
        "label": pc.cast(pa.array(ids % 1_000_000), pa.string()),
    })


def stream_bytes(*batches):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batches[0].schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def long_label_stream(rows, label_bytes):
    """`rows` rows whose labels are `label_bytes` long: a big chunk in the
    store's own schema."""
    offsets = np.arange(0, (rows + 1) * label_bytes, label_bytes, dtype=np.int32)
    data = np.full(rows * label_bytes, ord("x"), dtype=np.uint8)
    labels = pa.StringArray.from_buffers(rows, pa.py_buffer(offsets), pa.py_buffer(data))
    ids = np.arange(rows, dtype=np.uint64)
    batch = pa.record_batch({"key": pa.array(ids), "score": pa.array(ids.astype(np.float64)),
                             "label": labels})
    return stream_bytes(batch)


# ---- store layout (what a peer reads, and stores prepared without the
# ---- store functions) ------------------------------------------------------

def store_dir(bundle, name):
    return os.path.join(bundle + ".tlvn", "nodes", name)


def chunk_files(bundle, name):
    with open(os.path.join(store_dir(bundle, name), "_manifest.json"), "rb") as f:
        manifest = json.load(f)
    return [os.path.join(store_dir(bundle, name), c["path"]) for c in manifest["chunks"]]


SEGMENT_HEADER = b"TLVN\x00\x00\x00\x01" + struct.pack("<III", 1, 16384, 0)
SEGMENT_HEADER += struct.pack("<I", zlib.crc32(SEGMENT_HEADER))


def write_segment(path, stream, rows, batches):
    footer = json.dumps({"format_version": 1, "codec": "none", "row_count": rows, "batch_count": batches,
                         "schema": "", "uncompressed_size": len(stream), "payload_size": len(stream)},
                        separators=(",", ":")).encode()
    with open(path, "wb") as f:
        f.write(SEGMENT_HEADER + stream + footer +
                struct.pack("<QI", len(SEGMENT_HEADER) + len(stream), zlib.crc32(footer)))


def write_manifest(bundle, name, schema_text, chunks, next_nid):
    manifest = {"class_iri": IRI, "local_name": name, "schema": schema_text, "next_nid": next_nid,
                "chunks": chunks}
    path = os.path.join(store_dir(bundle, name), "_manifest.json")
    with open(path, "w") as f:
        f.write(json.dumps(manifest, indent=2) + "\n")


def read_manifest(bundle, name):
    with open(os.path.join(store_dir(bundle, name), "_manifest.json")) as f:
        return json.load(f)


# ---- peers -------------------------------------------------------------------------

def pyarrow_write_files(batches, directory, durable):
    os.makedirs(directory, exist_ok=True)
    for number, batch in enumerate(batches):
        path = os.path.join(directory, f"{number:08d}.arrows")
        with pa.OSFile(path, "wb") as sink:
            with pa.ipc.new_stream(sink, batch.schema) as writer:
                writer.write_batch(batch)
        if durable:
            fd = os.open(path, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
    if durable:
        fd = os.open(directory, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def read_files(paths):
    out = []
    for path in paths:
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def pyarrow_snapshot_filter(paths, snapshot):
    """What a snapshot scan does, with pyarrow: read each chunk file, keep
    the visible rows of each batch and write them as a new stream."""
    out = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        footer_offset = struct.unpack_from("<Q", data, len(data) - 12)[0]
        reader = pa.ipc.open_stream(pa.py_buffer(data)[24:footer_offset])
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, reader.schema) as writer:
            for batch in reader:
                created = batch.column("_created_lsn")
                deleted = batch.column("_deleted_lsn")
                visible = pc.and_kleene(pc.less_equal(created, snapshot),
                                        pc.or_kleene(pc.is_null(deleted), pc.greater(deleted, snapshot)))
                writer.write_batch(batch.filter(pc.fill_null(visible, False)))
        out.append(sink.getvalue().to_pybytes())
    return out


# ---- figures ---------------------------------------------------------------------------

def time_appends(root, name, streams):
    bundle = os.path.join(root, name)
    m.create_bundle(bundle)
    m.open_node_store(bundle, IRI, "main", True)

    def appends():
        for lsn, stream in enumerate(streams, start=1):
            m.append_node_batch(bundle, IRI, "main", stream, lsn)

    return bundle, timed(appends)


def bench_append(workdir, batches, streams):
    """Returns the bundle holding the store "main" with every batch."""
    engine_runs, peer_runs, durable_runs = [], [], []
    bundle = None
    for attempt in range(2):
        bundle, seconds = time_appends(workdir, f"append{attempt}", streams)
        engine_runs.append(seconds)
        plain_dir = os.path.join(workdir, f"peer{attempt}")
        durable_dir = os.path.join(workdir, f"durable{attempt}")
        peer_runs.append(timed(lambda: pyarrow_write_files(batches, plain_dir, False)))
        durable_runs.append(timed(lambda: pyarrow_write_files(batches, durable_dir, True)))
        shutil.rmtree(durable_dir)
        shutil.rmtree(plain_dir)
        if attempt == 0:
            shutil.rmtree(bundle + ".tlvn")
    rows = sum(b.num_rows for b in batches)
    report(f"append {len(batches)} x {rows // len(batches):,} rows", min(engine_runs), min(peer_runs),
           "pyarrow files", 1.3)
    report("  (peer with fsync per file)", min(engine_runs), min(durable_runs), "pyarrow+fsync")
    fsync_cost = min(durable_runs) - min(peer_runs)
    print(f"{'fsync cost (peer files, durable - plain)':<44} {fsync_cost:9.4f} s = "
          f"{fsync_cost / min(peer_runs):.1f}x the peer's plain write time", flush=True)
    RESULTS.append({"figure": "fsync cost", "seconds": fsync_cost})
    bench_append_in_memory(batches, streams)
    return bundle


def bench_append_in_memory(batches, streams):
    """The same appends on a memory file system, where syncing costs
    nothing: what is left is the engine's own work against pyarrow's."""
    if not os.path.isdir("/dev/shm"):
        return
    needed = 3 * sum(map(len, streams))
    stats = os.statvfs("/dev/shm")
    if stats.f_bavail * stats.f_frsize < needed:
        return
    root = tempfile.mkdtemp(prefix="bench_stores_", dir="/dev/shm")
    try:
        engine, peer = [], []
        for attempt in range(3):
            bundle, seconds = time_appends(root, f"append{attempt}", streams)
            engine.append(seconds)
            shutil.rmtree(bundle + ".tlvn")
            peer.append(timed(lambda: pyarrow_write_files(batches, os.path.join(root, "peer"), False)))
            shutil.rmtree(os.path.join(root, "peer"))
        report("  (both in memory, /dev/shm)", min(engine), min(peer), "pyarrow files")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def bench_scans(bundle, repeats=3):
    paths = chunk_files(bundle, "main")
    first = m.scan_node_store(bundle, IRI, "main")[0]
    assert read_files(paths[:1])[0][24:24 + len(first)] == first
    engine = best_of(repeats, lambda: timed(lambda: m.scan_node_store(bundle, IRI, "main")))
    peer = best_of(repeats, lambda: timed(lambda: read_files(paths)))
    report("scan, no snapshot", engine, peer, "read files", 1.2)

    # Appended with LSNs 1..100: snapshot 50 hides the newer half.
    snapshot = len(paths) // 2
    engine_rows = sum(len(t) for t in (pa.ipc.open_stream(s).read_all()
                                       for s in m.scan_node_store(bundle, IRI, "main", snapshot)))
    peer_rows = sum(len(pa.ipc.open_stream(s).read_all()) for s in pyarrow_snapshot_filter(paths, snapshot))
    assert engine_rows == peer_rows
    engine = best_of(repeats, lambda: timed(lambda: m.scan_node_store(bundle, IRI, "main", snapshot)))
    peer = best_of(repeats, lambda: timed(lambda: pyarrow_snapshot_filter(paths, snapshot)))
    report("scan at snapshot, half the chunks hidden", engine, peer, "pyarrow filter", 1.2)


def build_interleaved_store(bundle):
    """The store "mixed": the rows of "main", with every other row created
    at LSN 2 and the rest at LSN 1, so that snapshot 1 hides half of every
    batch."""
    m.open_node_store(bundle, IRI, "mixed", True)
    chunks, next_nid = [], 0
    for number, stream in enumerate(m.scan_node_store(bundle, IRI, "main")):
        batches = []
        for batch in pa.ipc.open_stream(stream):
            lsns = np.ones(batch.num_rows, dtype=np.uint64)
            lsns[1::2] = 2
            index = batch.schema.get_field_index("_created_lsn")
            batches.append(batch.set_column(index, batch.schema.field(index), pa.array(lsns)))
        rows = sum(b.num_rows for b in batches)
        relative = f"chunks/{number:08d}.col"
        write_segment(os.path.join(store_dir(bundle, "mixed"), relative), stream_bytes(*batches), rows,
                      len(batches))
        chunks.append({"path": relative, "row_count": rows, "start_nid": next_nid,
                       "end_nid": next_nid + rows})
        next_nid += rows
    write_manifest(bundle, "mixed", read_manifest(bundle, "main")["schema"], chunks, next_nid)


def bench_interleaved_snapshot(bundle, repeats=3):
    build_interleaved_store(bundle)
    paths = chunk_files(bundle, "mixed")
    engine_streams = m.scan_node_store(bundle, IRI, "mixed", 1)
    peer_streams = pyarrow_snapshot_filter(paths, 1)
    assert [pa.ipc.open_stream(s).read_all() for s in engine_streams] == [
        pa.ipc.open_stream(s).read_all() for s in peer_streams]
    del engine_streams, peer_streams
    engine = best_of(repeats, lambda: timed(lambda: m.scan_node_store(bundle, IRI, "mixed", 1)))
    peer = best_of(repeats, lambda: timed(lambda: pyarrow_snapshot_filter(paths, 1)))
    report("scan at snapshot, every other row hidden", engine, peer, "pyarrow filter", 1.2)


MEMORY_PROBE = """
import json, sys
import _tolvanedb_native as m  # noqa: E402
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
bundle, name, snapshot = sys.argv[1], sys.argv[2], sys.argv[3]
snapshot = None if snapshot == "none" else int(snapshot)
m.scan_node_store(bundle, "%s", name, 0)  # loads what the scan needs once
base = status("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")  # resets the peak to now
streams = m.scan_node_store(bundle, "%s", name, snapshot)
print(json.dumps({"peak": status("VmHWM:") - base, "returned": sum(len(s) for s in streams)}))
""" % (IRI, IRI)


def bench_memory(bundle):
    for name, snapshot, label in [("main", "none", "no snapshot"), ("mixed", "1", "every other row hidden")]:
        run = subprocess.run([sys.executable, "-c", MEMORY_PROBE, bundle, name, snapshot],
                             capture_output=True, text=True, check=True)
        figures = json.loads(run.stdout)
        mib = 1024 * 1024
        report(f"scan peak memory, {label}", figures["peak"] / mib, figures["returned"] / mib,
               "returned", 1.5, unit="MiB")


def small_append_times(bundle, name, stream, count):
    times = []
    for _ in range(count):
        times.append(timed(lambda: m.append_node_batch(bundle, IRI, name, stream, 7)))
    return times


def bench_first_chunk_size(workdir, small_stream, count=30):
    bundle = os.path.join(workdir, "first")
    m.create_bundle(bundle)
    sizes = {}
    for name, rows in [("big", 1_000_000), ("small", 1_000)]:
        m.open_node_store(bundle, IRI, name, True)
        m.append_node_batch(bundle, IRI, name, long_label_stream(rows, 1000), 1)
        sizes[name] = os.path.getsize(chunk_files(bundle, name)[0])
    # Alternate the two stores so that both see the same machine.
    big, small = [], []
    for _ in range(count):
        big += small_append_times(bundle, "big", small_stream, 1)
        small += small_append_times(bundle, "small", small_stream, 1)
    report(f"append after a {sizes['big'] / 2**30:.2f} GiB first chunk",
           statistics.median(big), statistics.median(small),
           f"{sizes['small'] / 2**20:.2f} MiB first", 1.2)
    shutil.rmtree(bundle + ".tlvn")


def bench_chunk_count(workdir, small_stream, target_chunks=10_000, count=20):
    """The 10th append against the 10,000th. The 9,990 chunks in between
    are prepared as hard links of the store's first chunk and listed in the
    manifest as appends would list them; the appends timed are real."""
    bundle = os.path.join(workdir, "many")
    m.create_bundle(bundle)
    m.open_node_store(bundle, IRI, "S", True)
    small_stream_rows = pa.ipc.open_stream(small_stream).read_all().num_rows
    for _ in range(9):
        m.append_node_batch(bundle, IRI, "S", small_stream, 1)
    early = small_append_times(bundle, "S", small_stream, count)  # appends 10 .. 10 + count - 1

    manifest = read_manifest(bundle, "S")
    directory = store_dir(bundle, "S")
    first = os.path.join(directory, manifest["chunks"][0]["path"])
    chunks = manifest["chunks"]
    next_nid = manifest["next_nid"]
    for number in range(len(chunks), target_chunks - 1):
        relative = f"chunks/{number:08d}.col"
        os.link(first, os.path.join(directory, relative))
        chunks.append({"path": relative, "row_count": small_stream_rows, "start_nid": next_nid,
                       "end_nid": next_nid + small_stream_rows})
        next_nid += small_stream_rows
    write_manifest(bundle, "S", manifest["schema"], chunks, next_nid)
    late = small_append_times(bundle, "S", small_stream, count)  # appends 10,000 ..
    assert read_manifest(bundle, "S")["chunks"][-1]["path"] == f"chunks/{target_chunks - 2 + count:08d}.col"
    report(f"append #{target_chunks:,} against #10", statistics.median(late), statistics.median(early),
           "append #10", 3.0)
    shutil.rmtree(bundle + ".tlvn")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--appends", type=int, default=100)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    args = parser.parse_args()

    workdir = args.workdir or tempfile.mkdtemp(prefix="bench_stores_")
    os.makedirs(workdir, exist_ok=True)
    try:
        per_append = args.rows // args.appends
        batches = [make_batch(i * per_append, per_append) for i in range(args.appends)]
        streams = [stream_bytes(b) for b in batches]
        print(f"{args.rows:,} rows in {args.appends} appends, {sum(map(len, streams)) / 2**20:.0f} MiB of "
              f"IPC streams, work directory {workdir}", flush=True)
        bundle = bench_append(workdir, batches, streams)
        del streams
        bench_scans(bundle)
        bench_interleaved_snapshot(bundle)
        bench_memory(bundle)
        small_stream = stream_bytes(make_batch(0, 100))
        bench_first_chunk_size(workdir, small_stream)
        bench_chunk_count(workdir, small_stream)
    finally:
        if args.workdir is None:
            shutil.rmtree(workdir, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(RESULTS, f, indent=2)


if __name__ == "__main__":
    main()
