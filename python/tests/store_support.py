"""Shared helpers of the store tests: the node/edge twins as one value,
Arrow IPC streams built with pyarrow, and column segment files written by
hand so that tests can put chunks on disk that an append would never
write (deleted rows, other names, damaged streams)."""

import json
import os
import struct
import zlib
from dataclasses import dataclass

import pyarrow as pa
import pytest

import _tolvanedb_native as m

IRI = "urn:tolvane:test"


@dataclass(frozen=True)
class Kind:
    """Everything in which a node store and an edge store differ."""
    word: str            # "node" / "edge"
    parent: str          # "nodes" / "edges"
    iri_key: str         # "class_iri" / "property_iri"
    iri_word: str        # "class" / "property"
    id: str              # "nid" / "eid"
    code_name: str       # invalid local name
    code_batch: str      # refused batch
    code_missing: str    # store not found
    code_mismatch: str   # IRI mismatch

    @property
    def counter(self):
        return "next_" + self.id

    def fn(self, verb):
        return {
            "open": getattr(m, f"open_{self.word}_store"),
            "list": getattr(m, f"list_{self.word}_stores"),
            "summary": getattr(m, f"scan_{self.word}_store_summary"),
            "scan": getattr(m, f"scan_{self.word}_store"),
            "append": getattr(m, f"append_{self.word}_batch"),
        }[verb]

    def open(self, bundle, name="S", create=False, iri=IRI):
        return self.fn("open")(bundle, iri, name, create)

    def append(self, bundle, stream, lsn=0, name="S", iri=IRI):
        return self.fn("append")(bundle, iri, name, stream, lsn)

    def scan(self, bundle, snapshot=None, name="S", iri=IRI):
        return self.fn("scan")(bundle, iri, name, snapshot)

    def summary(self, bundle, name="S", iri=IRI):
        return self.fn("summary")(bundle, iri, name)

    def store_dir(self, bundle, name="S"):
        return os.path.join(bundle + ".tlvn", self.parent, name)

    def manifest_path(self, bundle, name="S"):
        return os.path.join(self.store_dir(bundle, name), "_manifest.json")

    def user_table(self, n, start=0, **extra):
        """n rows of user columns that this kind accepts; edges carry src
        and dst."""
        columns = {}
        if self.word == "edge":
            columns["src"] = pa.array(range(start, start + n), pa.uint64())
            columns["dst"] = pa.array(range(start + 1, start + n + 1), pa.uint64())
        columns["v"] = pa.array(range(start, start + n), pa.int64())
        columns.update(extra)
        return pa.table(columns)


NODE = Kind("node", "nodes", "class_iri", "class", "nid",
            "TVN-7010", "TVN-7011", "TVN-7012", "TVN-7013")
EDGE = Kind("edge", "edges", "property_iri", "property", "eid",
            "TVN-7020", "TVN-7021", "TVN-7022", "TVN-7023")
KINDS = [NODE, EDGE]


def engine_error(call):
    """The text of the TolvaneDbError that `call` raises."""
    with pytest.raises(m.TolvaneDbError) as info:
        call()
    return str(info.value)


def ipc(*parts, schema=None, options=None):
    """One Arrow IPC stream of the given tables and record batches, in
    order, written with the writer `options` when given. With no parts, a
    schema-only stream of `schema`."""
    if schema is None:
        schema = parts[0].schema
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema, options=options) as writer:
        for part in parts:
            if isinstance(part, pa.Table):
                writer.write_table(part)
            else:
                writer.write_batch(part)
    return sink.getvalue().to_pybytes()


def batches_of(stream):
    return list(pa.ipc.open_stream(stream))


def scan_batches(streams):
    """Every batch of every scanned chunk, in order."""
    return [batch for stream in streams for batch in batches_of(stream)]


def column(batches, name):
    return [value for batch in batches for value in batch.column(name).to_pylist()]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_text(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def snapshot_dir(path):
    """Every file below `path` with its bytes: to show that nothing was
    written."""
    found = {}
    for root, dirs, files in os.walk(path):
        for name in dirs:
            found[os.path.join(root, name)] = None
        for name in files:
            full = os.path.join(root, name)
            found[full] = read_bytes(full)
    return found


# ---- column segment files -------------------------------------------------

SEGMENT_HEADER = (b"TLVN\x00\x00\x00\x01" + struct.pack("<III", 1, 16384, 0))
SEGMENT_HEADER += struct.pack("<I", zlib.crc32(SEGMENT_HEADER))


def segment_payload(path):
    """The stored stream of an uncompressed segment file."""
    data = read_bytes(path)
    footer_offset = struct.unpack_from("<Q", data, len(data) - 12)[0]
    return data[24:footer_offset]


def segment_footer(path):
    data = read_bytes(path)
    footer_offset = struct.unpack_from("<Q", data, len(data) - 12)[0]
    return json.loads(data[footer_offset:len(data) - 12])


def write_segment(path, stream, row_count=None, batch_count=None, codec="none"):
    """A column segment holding `stream` as it is, as its payload under
    `codec` (the bytes are not compressed here). The counts default to the
    stream's own, read with pyarrow when it can."""
    if row_count is None or batch_count is None:
        batches = batches_of(stream)
        row_count = sum(b.num_rows for b in batches) if row_count is None else row_count
        batch_count = len(batches) if batch_count is None else batch_count
    footer = json.dumps({
        "format_version": 1, "codec": codec, "row_count": row_count,
        "batch_count": batch_count, "schema": "", "uncompressed_size": len(stream),
        "payload_size": len(stream)}, separators=(",", ":")).encode()
    offset = len(SEGMENT_HEADER) + len(stream)
    data = SEGMENT_HEADER + stream + footer + struct.pack("<QI", offset, zlib.crc32(footer))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def add_raw_chunk(kind, bundle, stream, name="S", **counts):
    """Writes `stream` as the store's next chunk file and lists it in the
    manifest, as an append would but without stamping anything."""
    manifest_path = kind.manifest_path(bundle, name)
    manifest = json.loads(read_bytes(manifest_path))
    number = len(manifest["chunks"])
    relative = f"chunks/{number:08d}.col"
    write_segment(os.path.join(kind.store_dir(bundle, name), relative), stream, **counts)
    rows = sum(b.num_rows for b in batches_of(stream)) if "row_count" not in counts else counts["row_count"]
    start = manifest[kind.counter]
    manifest["chunks"].append({"path": relative, "row_count": rows,
                               "start_" + kind.id: start, "end_" + kind.id: start + rows})
    manifest[kind.counter] = start + rows
    write_text(manifest_path, json.dumps(manifest, indent=2) + "\n")
    return relative


def edit_manifest(kind, bundle, name="S", **changes):
    path = kind.manifest_path(bundle, name)
    manifest = json.loads(read_bytes(path))
    manifest.update(changes)
    write_text(path, json.dumps(manifest, indent=2) + "\n")


# ---- fixtures ---------------------------------------------------------------
# Each store test module declares them with the lines
#     bundle = pytest.fixture(name="bundle")(fresh_bundle)
#     kind = pytest.fixture(name="kind", params=KINDS, ids=kind_id)(kind_param)

def fresh_bundle(tmp):
    """A fresh bundle, named without its extension as callers usually do."""
    path = os.path.join(tmp, "g")
    m.create_bundle(path)
    return path


def kind_param(request):
    """The store kind a test runs for: node and edge in turn."""
    return request.param


def kind_id(kind):
    return kind.word


# ---- a worker process for the concurrency test -----------------------------

def append_worker(bundle, word, proc, appends, barrier, results):
    """Appends `appends` streams to store S, each marked with its process
    and sequence number, after every worker has reached `barrier`."""
    kind = NODE if word == "node" else EDGE
    streams = []
    for seq in range(appends):
        rows = 1 + (proc + seq) % 4
        table = kind.user_table(rows, proc=pa.array([proc] * rows, pa.int64()),
                                seq=pa.array([seq] * rows, pa.int64()))
        streams.append(ipc(table))
    barrier.wait()
    for seq, stream in enumerate(streams):
        result = kind.append(bundle, stream, lsn=proc * 1000 + seq)
        results.put((proc, seq, result))
