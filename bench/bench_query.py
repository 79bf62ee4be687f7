"""Query benchmark: execute_plan against pyarrow doing the same per-batch
work, and the Vesk functions against json.dumps.

A node store of --rows rows in --chunks chunks (10 million in 100 by
default) with a low-cardinality u64 key, a u64 score, a string and an f64;
chunk i is appended at LSN i + 1. Each figure is the best of --repeat runs,
printed with its ratio against the named peer measured in the same run
(ratio = engine time / peer time: below 1 the engine is faster). Every
engine result is checked against the peer's before it is timed.

Peers: pyarrow reads each chunk file (one read, the IPC payload taken in
place), then per batch: pc.equal + filter, a stable sort_indices + take of
the first ten, a column selection, and writes the results as one IPC
stream; at a snapshot it first keeps the visible rows; for the count it
filters and counts the rows.

Needs: numpy, pyarrow and the module installed (bash scripts/install.sh,
or pip install .). Run: python3 bench/bench_query.py [--rows N]
"""

import argparse
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import timeit

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _tolvanedb_native as m

CLASS_IRI = "urn:bench:Item"
LOCAL_NAME = "Item"
KEY_CARDINALITY = 16
WANTED_KEY = 3
LIMIT = 10
PROJECTED = ["nid", "score", "name"]


# ---- the store ---------------------------------------------------------------

def build_store(directory, rows, chunks):
    bundle = os.path.join(directory, "bench.tlvn")
    m.create_bundle(bundle)
    m.open_node_store(bundle, CLASS_IRI, LOCAL_NAME, create=True)
    rng = np.random.default_rng(20240601)
    per_chunk = rows // chunks
    for i in range(chunks):
        n = per_chunk if i < chunks - 1 else rows - per_chunk * (chunks - 1)
        first = i * per_chunk
        ids = pa.array(np.arange(first, first + n, dtype=np.uint64))
        table = pa.table({
            "key": pa.array(rng.integers(0, KEY_CARDINALITY, n, dtype=np.uint64)),
            "score": pa.array(rng.integers(0, 1 << 40, n, dtype=np.uint64)),
            "name": pc.binary_join_element_wise("item-", pc.cast(ids, pa.string()), ""),
            "weight": pa.array(rng.random(n)),
        })
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        m.append_node_batch(bundle, CLASS_IRI, LOCAL_NAME, sink.getvalue().to_pybytes(), i + 1)
    return bundle


def chunk_files(bundle):
    directory = os.path.join(bundle, "nodes", LOCAL_NAME, "chunks")
    return [os.path.join(directory, name) for name in sorted(os.listdir(directory))]


# ---- the pyarrow peer ----------------------------------------------------------

def read_chunk_batches(path):
    """The batches of one chunk file: one read, the payload (bytes 24 up to
    the footer offset in the trailer) decoded in place."""
    with open(path, "rb") as f:
        data = f.read()
    (footer_offset,) = struct.unpack_from("<Q", data, len(data) - 12)
    payload = pa.py_buffer(data)[24:footer_offset]
    return list(pa.ipc.open_stream(payload))


def visible(batch, snapshot):
    created = batch.column("_created_lsn")
    deleted = batch.column("_deleted_lsn")
    mask = pc.and_(pc.less_equal(created, pa.scalar(snapshot, pa.uint64())),
                   pc.or_kleene(pc.is_null(deleted), pc.greater(deleted, pa.scalar(snapshot, pa.uint64()))))
    return batch.filter(pc.fill_null(mask, False))


def peer_batches(files, snapshot):
    for path in files:
        for batch in read_chunk_batches(path):
            yield visible(batch, snapshot) if snapshot is not None else batch


def key_filter(batch):
    return batch.filter(pc.equal(batch.column("key"), pa.scalar(WANTED_KEY, pa.uint64())))


def peer_top_k(files, snapshot=None):
    results = []
    for batch in peer_batches(files, snapshot):
        kept = key_filter(batch)
        order = pc.sort_indices(kept.column("score"))  # stable
        top = kept.take(order[:LIMIT])
        results.append(top.select(PROJECTED))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, results[0].schema) as writer:
        for batch in results:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def peer_count(files):
    return sum(key_filter(batch).num_rows for batch in peer_batches(files, None))


# ---- the engine ------------------------------------------------------------------

def scan_plan():
    return {"op": "node_scan", "class_iri": CLASS_IRI, "local_name": LOCAL_NAME}


def filtered():
    return {"op": "filter_eq_u64", "column": "key", "value": WANTED_KEY, "input": scan_plan()}


TOP_K_PLAN = json.dumps({
    "op": "project", "columns": PROJECTED,
    "input": {"op": "top_k", "order_by": "score", "limit": LIMIT, "input": filtered()},
})
COUNT_PLAN = json.dumps({"op": "hash_aggregate_count", "input": filtered()})


def engine_count(bundle):
    (stream,) = m.execute_plan(bundle, COUNT_PLAN)
    return pa.ipc.open_stream(stream).read_all().column("count")[0].as_py()


# ---- timing ------------------------------------------------------------------------

def best_of(repeat, call):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def same_rows(engine_bytes, peer_bytes):
    engine = pa.ipc.open_stream(engine_bytes).read_all()
    peer = pa.ipc.open_stream(peer_bytes).read_all()
    return engine.equals(peer)


def report(label, engine_seconds, peer_seconds, peer_name, target=None):
    ratio = engine_seconds / peer_seconds
    verdict = ""
    if target is not None:
        verdict = "  (target <= %.2fx: %s)" % (target, "met" if ratio <= target else "MISSED")
    print("%-44s %10.2f ms   %-26s %10.2f ms   ratio %5.2fx%s"
          % (label, engine_seconds * 1e3, peer_name, peer_seconds * 1e3, ratio, verdict))


def bench_plans(bundle, repeat, snapshot):
    files = chunk_files(bundle)

    engine_top = m.execute_plan(bundle, TOP_K_PLAN)[0]
    assert same_rows(engine_top, peer_top_k(files)), "top-k results differ"
    report("execute_plan scan>filter>top_k>project",
           best_of(repeat, lambda: m.execute_plan(bundle, TOP_K_PLAN)),
           best_of(repeat, lambda: peer_top_k(files)), "pyarrow same work", 1.2)

    engine_snap = m.execute_plan(bundle, TOP_K_PLAN, snapshot)[0]
    assert same_rows(engine_snap, peer_top_k(files, snapshot)), "snapshot results differ"
    report("  same plan at snapshot %d" % snapshot,
           best_of(repeat, lambda: m.execute_plan(bundle, TOP_K_PLAN, snapshot)),
           best_of(repeat, lambda: peer_top_k(files, snapshot)), "pyarrow same work", 1.2)

    assert engine_count(bundle) == peer_count(files), "counts differ"
    report("execute_plan hash_aggregate_count(filter)",
           best_of(repeat, lambda: m.execute_plan(bundle, COUNT_PLAN)),
           best_of(repeat, lambda: peer_count(files)), "pyarrow filter+count", 1.2)


def per_call_us(call, number):
    return min(timeit.repeat(call, number=number, repeat=5)) / number * 1e6


def bench_vesk():
    text = "MATCH (n:Person) RETURN n.name, n.age, n.email"
    bad = "MATCH (n) RETURN n.name"
    plan = json.loads(m.lower_vesk_plan(text))
    dumps = per_call_us(lambda: json.dumps(plan, separators=(",", ":"), sort_keys=True), 20000)
    for label, call in [("lower_vesk_plan", lambda: m.lower_vesk_plan(text)),
                        ("vesk_diagnostic (parses: None)", lambda: m.vesk_diagnostic(text)),
                        ("vesk_diagnostic (fails: dict)", lambda: m.vesk_diagnostic(bad))]:
        us = per_call_us(call, 20000)
        print("%-44s %10.3f us   %-26s %10.3f us   ratio %5.2fx"
              % (label, us, "json.dumps of the plan", dumps, us / dumps))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--chunks", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", help="where to build the store (default: a temporary directory)")
    args = parser.parse_args()

    directory = args.dir or tempfile.mkdtemp(prefix="tvn-bench-query-")
    try:
        start = time.perf_counter()
        bundle = build_store(directory, args.rows, args.chunks)
        print("store: %d rows in %d chunks, built in %.1f s (%s)"
              % (args.rows, args.chunks, time.perf_counter() - start, directory))
        # A snapshot that hides the last tenth of the chunks.
        snapshot = args.chunks - args.chunks // 10
        bench_plans(bundle, args.repeat, snapshot)
        bench_vesk()
    finally:
        if args.dir is None:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
