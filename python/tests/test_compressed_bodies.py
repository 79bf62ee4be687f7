"""Streams whose record-batch or dictionary-batch bodies use IPC body
compression are refused, however their metadata is laid out: a flatbuffer
reader decides whether a field is present by the vtable alone, and so does
the refusal."""

import os
import struct

import pyarrow as pa
import pytest

import _tolvanedb_native as m
from store_support import NODE, engine_error, ipc

REFUSAL = "record batch body is compressed, and IPC body decompression is not available"

RECORD_BATCH = 3
DICTIONARY_BATCH = 2


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def vtable_of(data, table):
    return table - struct.unpack_from("<i", data, table)[0]


def field_position(data, table, index):
    vtable = vtable_of(data, table)
    slot = 4 + 2 * index
    if slot + 2 > struct.unpack_from("<H", data, vtable)[0]:
        return None
    offset = struct.unpack_from("<H", data, vtable + slot)[0]
    return table + offset if offset else None


def referenced_table(data, table, index):
    at = field_position(data, table, index)
    return at + u32(data, at)


def batch_vtables(stream):
    """The stream offsets of the vtables of every RecordBatch table: that of
    each record batch message and that of each dictionary batch's data."""
    found = []
    at = 0
    while at + 8 <= len(stream):
        if u32(stream, at) != 0xFFFFFFFF:
            break
        length = u32(stream, at + 4)
        if length == 0:
            break
        start = at + 8
        meta = stream[start:start + length]
        message = u32(meta, 0)
        kind = meta[field_position(meta, message, 1)]
        header = referenced_table(meta, message, 2)
        body_at = field_position(meta, message, 3)  # absent: no body
        body = struct.unpack_from("<q", meta, body_at)[0] if body_at else 0
        if kind == DICTIONARY_BATCH:
            header = referenced_table(meta, header, 1)
        if kind in (RECORD_BATCH, DICTIONARY_BATCH):
            found.append(start + vtable_of(meta, header))
        at = start + length + body
    return found


def with_small_tables(stream):
    """`stream` with the table size of every RecordBatch vtable set to 4,
    less than where the `compression` field lies. Readers ignore it."""
    data = bytearray(stream)
    for vtable in batch_vtables(stream):
        struct.pack_into("<H", data, vtable + 2, 4)
    return bytes(data)


def compressed(table, codec="lz4"):
    return ipc(table, options=pa.ipc.IpcWriteOptions(compression=codec))


STREAMS = {
    "record batch": compressed(pa.table({"v": pa.array([1, 2, 3], pa.uint64())})),
    "dictionary batch": compressed(pa.table({"d": pa.array(["a", "b", "a"]).dictionary_encode()}),
                                   "zstd"),
}


@pytest.mark.parametrize("stream", STREAMS.values(), ids=STREAMS)
def test_small_table_sizes_do_not_hide_compression(tmp, stream):
    shrunk = with_small_tables(stream)
    assert shrunk != stream
    # The Arrow library itself still sees, and decompresses, the bodies.
    assert pa.ipc.open_stream(shrunk).read_all() == pa.ipc.open_stream(stream).read_all()

    bundle = os.path.join(tmp, "b")
    m.create_bundle(bundle)
    NODE.open(bundle, create=True)
    calls = {
        "segment": lambda s: m.write_column_segment_from_ipc(os.path.join(tmp, "s.col"), s),
        "append": lambda s: NODE.append(bundle, s),
    }
    for name, call in calls.items():
        refused = engine_error(lambda: call(stream))
        assert refused.startswith("TVN-7001: invalid Arrow IPC batch: ") and REFUSAL in refused
        assert engine_error(lambda: call(shrunk)) == refused, name
    assert not os.path.exists(os.path.join(tmp, "s.col"))
    assert NODE.summary(bundle)["chunk_count"] == 0
