"""Column segment write and read throughput against pyarrow doing the same
work in the same run.

The stream is about 100 MB: 5 million rows of u64 ids, f64 values and short
strings, in batches of 100,000 rows. For each codec:

  write  write_column_segment_from_ipc(path, stream, codec)
         peer: pa.compress(stream, codec) (nothing for "none"), then write
         the bytes to a file
  read   decode_column_segment(path)
         peer: read the file, then pa.decompress(payload, codec) (nothing for
         "none")

The peer compresses zstd at level 3, the segment's level (pyarrow's own
default is 1), so both sides do the same compression work.

The segment functions do more than the peer: the write decodes and fully
validates every batch of the caller's stream to count its rows (beside the
compression, on a second thread, for "lz4" and "zstd"), flushes the file to
stable storage before renaming it into place, and reads the footer back;
the read decompresses, decodes and fully validates every batch. The time
of an fsync of the payload and of the validation are measured apart and
printed beside the write figures.

Also: read_column_segment_info against reading the file once.

Needs: pyarrow and the module installed (bash scripts/install.sh, or pip
install .). Run:
  python3 bench/bench_segments.py [--rows N] [--repeat R] [--dir DIR]
"""

import argparse
import os
import shutil
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _tolvanedb_native as m

CODECS = ["none", "lz4", "zstd"]
MB = 1e6


def make_stream(rows, batch_rows):
    ids = pa.array(np.arange(rows, dtype=np.uint64))
    values = pa.array(np.random.default_rng(7).random(rows))
    labels = pc.binary_join_element_wise("k", pc.cast(pc.bit_wise_and(ids, 0xFF), pa.string()), "")
    table = pa.table({"id": ids, "value": values, "label": labels})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=batch_rows)
    return sink.getvalue().to_pybytes()


def timed(work, before=None):
    """Seconds that work() takes; before() runs untimed first."""
    if before:
        before()
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def best_of_pair(repeat, ours, peer, before_ours=None, before_peer=None):
    """The fastest of `repeat` runs of each, taken in turns so that a busy
    moment on the machine falls on both sides alike."""
    best_ours = best_peer = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timed(ours, before_ours))
        best_peer = min(best_peer, timed(peer, before_peer))
    return best_ours, best_peer


PEER_CODECS = {"lz4": pa.Codec("lz4"), "zstd": pa.Codec("zstd", compression_level=3)}


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def fsync_time(path, data, repeat):
    """Time of os.fsync of a freshly written file of `data`."""
    def once():
        fresh(path)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            os.write(fd, data)
            start = time.perf_counter()
            os.fsync(fd)
            return time.perf_counter() - start
        finally:
            os.close(fd)
    return min(once() for _ in range(repeat))


def validation_time(stream, repeat):
    """Time of decoding and fully validating every batch of the stream, the
    check every segment write makes of the caller's bytes (the same Arrow
    code, driven from Python)."""
    buffer = pa.py_buffer(stream)

    def validate():
        for batch in pa.ipc.open_stream(buffer):
            batch.validate(full=True)
    return min(timed(validate) for _ in range(repeat))


def fresh(path):
    """Untimed, before each write: the target gone and no earlier run's
    dirty pages left for the kernel to write back during this one."""
    if os.path.exists(path):
        os.remove(path)
    os.sync()


def line(what, ours, peer, size):
    print(f"  {what:<8} segment {size / ours / MB:8.0f} MB/s {ours * 1e3:8.1f} ms   "
          f"pyarrow {size / peer / MB:8.0f} MB/s {peer * 1e3:8.1f} ms   "
          f"ratio {ours / peer:5.2f}x")


def bench_codec(codec, stream, work_dir, repeat, validation):
    seg_path = os.path.join(work_dir, f"seg-{codec}.col")
    peer_path = os.path.join(work_dir, f"peer-{codec}.bin")
    size = len(stream)

    def peer_write():
        data = stream if codec == "none" else PEER_CODECS[codec].compress(stream, asbytes=True)
        write_file(peer_path, data)
    write_ours, write_peer = best_of_pair(
        repeat, lambda: m.write_column_segment_from_ipc(seg_path, stream, codec), peer_write,
        before_ours=lambda: fresh(seg_path), before_peer=lambda: fresh(peer_path))

    def peer_read():
        data = read_file(peer_path)
        if codec != "none":
            PEER_CODECS[codec].decompress(data, decompressed_size=size, asbytes=True)
    read_ours, read_peer = best_of_pair(repeat, lambda: m.decode_column_segment(seg_path),
                                        peer_read)
    info = m.read_column_segment_info(seg_path)

    payload = read_file(peer_path)
    sync = fsync_time(os.path.join(work_dir, "fsync-probe"), payload, repeat)
    print(f"{codec}: stream {size / MB:.1f} MB, payload {info['payload_size'] / MB:.1f} MB "
          f"(peer {len(payload) / MB:.1f} MB)")
    line("write", write_ours, write_peer, size)
    print(f"           of which fsync ~{sync * 1e3:.1f} ms ({sync / write_ours:.0%}), "
          f"stream validation ~{validation * 1e3:.1f} ms ({validation / write_ours:.0%}); "
          f"ratio without the fsync {(write_ours - sync) / write_peer:.2f}x, "
          f"without both {(write_ours - sync - validation) / write_peer:.2f}x")
    line("read", read_ours, read_peer, size)
    return seg_path


def bench_info(seg_path, repeat):
    ours, peer = best_of_pair(repeat * 5, lambda: m.read_column_segment_info(seg_path),
                              lambda: read_file(seg_path))
    print(f"read_column_segment_info {ours * 1e6:9.1f} us   read the file once "
          f"{peer * 1e6:9.1f} us   ratio {ours / peer:.4f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=5_000_000)
    parser.add_argument("--batch-rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--dir", default=None, help="where the files go (default: a temp dir)")
    args = parser.parse_args()

    stream = make_stream(args.rows, args.batch_rows)
    work_dir = tempfile.mkdtemp(prefix="tvn-bench-", dir=args.dir)
    try:
        print(f"{args.rows} rows in batches of {args.batch_rows}; best of {args.repeat}; "
              f"files in {work_dir}")
        validation = validation_time(stream, args.repeat)
        seg_path = None
        for codec in CODECS:
            path = bench_codec(codec, stream, work_dir, args.repeat, validation)
            seg_path = seg_path or path
        bench_info(seg_path, args.repeat)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
