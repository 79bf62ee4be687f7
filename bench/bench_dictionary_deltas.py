"""A stream that grows one dictionary by many deltas, against pyarrow
reading the same stream in the same run.

The stream: BATCHES one-row batches, each after a dictionary delta of
ENTRIES new ten-character strings (about 10 MB for 20,000 batches of 10).
Arrow's reader, reading such a stream in order, builds the whole dictionary
anew after each delta and checks it, so any faithful reader takes time that
grows with the square of the deltas; what differs is the memory held.

  segment write  write_column_segment_from_ipc(path, stream)
  append         append_node_batch(bundle, ..., stream)
  peer           pyarrow reading the stream batch by batch, each batch
                 then fully validated (what both calls also do), holding
                 nothing. Holding every batch as pyarrow reads them
                 (read_all) would hold every dictionary so far once per
                 batch, about 28 GB for the default stream, so that is left
                 out; the append holds every batch.

Each figure runs in a fresh process, which reports its time and how far
its resident memory rose (VmHWM).

Needs: pyarrow and the module installed. Run:
  python3 bench/bench_dictionary_deltas.py [--batches N] [--entries E]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pyarrow as pa

MiB = 1 << 20

CHILD = textwrap.dedent("""
    import json, os, sys, time
    import pyarrow as pa
    import _tolvanedb_native as m

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

    which, stream_path, workdir = sys.argv[1:]
    with open(stream_path, "rb") as f:
        stream = f.read()
    bundle = os.path.join(workdir, "g")
    if which == "append":
        m.create_bundle(bundle)
        m.open_node_store(bundle, "https://example.org/C", "S", create=True)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS:")
    start = time.perf_counter()
    if which == "segment write":
        m.write_column_segment_from_ipc(os.path.join(workdir, "s.col"), stream)
    elif which == "append":
        m.append_node_batch(bundle, "https://example.org/C", "S", stream, 1)
    elif which == "pyarrow, each batch validated":
        for batch in pa.ipc.open_stream(stream):
            batch.validate(full=True)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak": status("VmHWM:") - base}))
""")


def delta_stream(batches, entries):
    words = pa.array([f"w{i:09d}" for i in range(batches * entries)], pa.string())
    schema = pa.schema([("v", pa.dictionary(pa.int32(), pa.string()))])
    options = pa.ipc.IpcWriteOptions(emit_dictionary_deltas=True)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema, options=options) as writer:
        for k in range(batches):
            length = entries * (k + 1)
            index = pa.array([length - 1], pa.int32())
            column = pa.DictionaryArray.from_arrays(index, words.slice(0, length))
            writer.write_batch(pa.record_batch([column], schema=schema))
    return sink.getvalue().to_pybytes()


def run(which, stream_path):
    with tempfile.TemporaryDirectory() as workdir:
        out = subprocess.run([sys.executable, "-c", CHILD, which, stream_path, workdir],
                             check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=20_000)
    parser.add_argument("--entries", type=int, default=10)
    args = parser.parse_args()

    stream = delta_stream(args.batches, args.entries)
    with tempfile.NamedTemporaryFile(suffix=".arrows", delete=False) as f:
        f.write(stream)
        stream_path = f.name
    try:
        print(f"stream: {len(stream) / MiB:.1f} MiB, {args.batches:,} deltas of "
              f"{args.entries} entries, each followed by a one-row batch")
        figures = {which: run(which, stream_path)
                   for which in ("pyarrow, each batch validated", "segment write", "append")}
    finally:
        os.unlink(stream_path)
    peer = "pyarrow, each batch validated"
    for which in ("segment write", "append"):
        ours, theirs = figures[which], figures[peer]
        print(f"{which:<14} {ours['seconds']:7.2f} s {ours['peak'] / MiB:8.1f} MiB   "
              f"{peer} {theirs['seconds']:7.2f} s {theirs['peak'] / MiB:8.1f} MiB   "
              f"time ratio {ours['seconds'] / theirs['seconds']:.2f}x  "
              f"memory ratio {ours['peak'] / max(theirs['peak'], 1):.3f}x")


if __name__ == "__main__":
    main()
