"""What the engine's decoding of an Arrow IPC stream is held to: Arrow's
own reader reading the stream in order, batch by batch, and validating
each batch in full. For a stream, every call that decodes it must give
the same verdict, the same words for the first fault in stream order, and
the same values where both accept.

This module holds that reference reading, the values compared (floats by
their bits), the layouts one set of batches is written in for each call,
the edits made to streams, and the runner that puts one stream through
every call and notes where the engine parts from Arrow."""

import json
import os
import struct
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

import _tolvanedb_native as m
from ipc_messages import DICTIONARY_BATCH, RECORD_BATCH, SCHEMA, Stream, read_message
from store_support import EDGE, IRI, NODE, read_bytes, write_segment, write_text

INT64_MAX = (1 << 63) - 1

# ---- Arrow's reading ------------------------------------------------------------------

# pyarrow raises a status as an exception of its code's class carrying the
# status message; Arrow's own text of the status (what the engine reports)
# puts the code's name first. Subclasses come before their bases.
STATUS_NAMES = [
    (pa.ArrowCapacityError, "Capacity error"),
    (pa.ArrowInvalid, "Invalid"),
    (pa.ArrowMemoryError, "Out of memory"),
    (pa.ArrowKeyError, "Key error"),
    (pa.ArrowNotImplementedError, "NotImplemented"),
    (pa.ArrowTypeError, "Type error"),
    (pa.ArrowIndexError, "Index error"),
    (pa.ArrowSerializationError, "Serialization error"),
    (pa.ArrowCancelled, "Cancelled"),
    (OSError, "IOError"),
]


def status_text(error):
    """Arrow's text of the status behind a pyarrow exception."""
    for kind, name in STATUS_NAMES:
        if isinstance(error, kind):
            if isinstance(error, OSError) and error.strerror is not None:
                message = error.strerror
            else:
                message = error.args[0] if error.args else ""
            return f"{name}: {message}"
    if isinstance(error, pa.ArrowException):
        return str(error)  # a code without a class of its own: the whole text
    raise error


@dataclass
class Reading:
    """Arrow's reading of a stream: the batches read before the first fault
    (every batch when there is none), and the fault: where it came
    ("stream" when the stream could not be opened, "batch" for a later
    message or a batch that failed its validation) and its status text."""
    batches: list
    where: str | None = None
    fault: str | None = None
    names: list | None = None  # the schema's field names, once it is read

    @property
    def rows(self):
        return sum(b.num_rows for b in self.batches)


def arrow_reading(data):
    try:
        reader = pa.ipc.open_stream(data)
    except Exception as error:  # noqa: BLE001 - every fault is a verdict
        return Reading([], "stream", status_text(error))
    batches, names = [], reader.schema.names
    while True:
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            return Reading(batches, names=names)
        except Exception as error:  # noqa: BLE001
            return Reading(batches, "batch", status_text(error), names)
        try:
            batch.validate(full=True)
        except Exception as error:  # noqa: BLE001
            return Reading(batches, "batch", status_text(error), names)
        batches.append(batch)


# ---- values ---------------------------------------------------------------------------

FLOAT_BITS = {16: np.uint16, 32: np.uint32, 64: np.uint64}


def plain(array):
    """The values of `array` as Python values: dictionaries decoded,
    nested values as lists, tuples and (key, item) pairs, and every float
    as ("bits", its bit pattern), so that -0.0 and 0.0 differ and NaN
    payloads count."""
    type_ = array.type
    if pa.types.is_dictionary(type_):
        entries = plain(array.dictionary)
        return [None if i is None else entries[i] for i in array.indices.to_pylist()]
    valid = array.is_valid().to_pylist() if array.null_count else [True] * len(array)
    if pa.types.is_floating(type_):
        width = type_.bit_width
        bits = []
        if len(array):
            raw = np.frombuffer(array.buffers()[1], dtype=FLOAT_BITS[width],
                                count=array.offset + len(array))
            bits = raw[array.offset:].tolist()
        return [("bits", f"{b:#0{width // 4 + 2}x}") if ok else None for ok, b in zip(valid, bits)]
    if pa.types.is_temporal(type_):
        # As the integers stored: a value past Python's dates still compares.
        return array.view(pa.int32() if type_.bit_width == 32 else pa.int64()).to_pylist()
    if pa.types.is_map(type_):
        offsets = array.offsets.to_pylist()
        entries = array.values
        keys, items = plain(entries.field(0)), plain(entries.field(1))
        return [list(zip(keys[a:b], items[a:b])) if ok else None
                for ok, a, b in zip(valid, offsets, offsets[1:])]
    if pa.types.is_list(type_) or pa.types.is_large_list(type_):
        offsets = array.offsets.to_pylist()
        values = plain(array.values)
        return [values[a:b] if ok else None for ok, a, b in zip(valid, offsets, offsets[1:])]
    if pa.types.is_struct(type_):
        children = [plain(array.field(i)) for i in range(type_.num_fields)]
        return [tuple(c[row] for c in children) if ok else None
                for row, ok in enumerate(valid)]
    return array.to_pylist()


def batch_values(batch, names=None):
    """A batch as (column names, column types, rows) over `names` (all its
    columns by default)."""
    names = batch.schema.names if names is None else names
    columns = [batch.column(batch.schema.get_field_index(n)) for n in names]
    types = [str(c.type) for c in columns]
    rows = list(zip(*[plain(c) for c in columns])) if columns else [()] * batch.num_rows
    return (tuple(names), tuple(types), rows)


# ---- layouts --------------------------------------------------------------------------


@dataclass(frozen=True)
class Layout:
    """How a recipe's batches are laid out for one family of calls: as a
    caller hands them to a node or an edge append (an edge batch carries
    UInt64 `src` and `dst` after its own columns), or as a store keeps
    them in a chunk (the id column first, `_created_lsn` and
    `_deleted_lsn` last; the rows of batch k created at LSN k + 1).
    Columns added after the recipe's own add no dictionary, so the
    dictionary messages are the same in every layout, and the field nodes
    of the recipe's columns come after `lead` others."""
    name: str
    kind: object
    stored: bool

    @property
    def lead(self):
        return 1 if self.stored else 0

    def arrange(self, batch, k, first_id):
        rows = batch.num_rows
        ids = pa.array(range(first_id, first_id + rows), pa.uint64())
        arrays, names = list(batch.columns), list(batch.schema.names)
        if self.kind is EDGE:
            arrays += [ids, pa.array(range(first_id + 1, first_id + rows + 1), pa.uint64())]
            names += ["src", "dst"]
        if self.stored:
            arrays = [ids, *arrays, pa.array([k + 1] * rows, pa.uint64()), pa.nulls(rows, pa.uint64())]
            names = [self.kind.id, *names, "_created_lsn", "_deleted_lsn"]
        return pa.record_batch(arrays, names=names)


NODE_BATCHES = Layout("node", NODE, False)
EDGE_BATCHES = Layout("edge", EDGE, False)
NODE_CHUNK = Layout("node chunk", NODE, True)
EDGE_CHUNK = Layout("edge chunk", EDGE, True)
LAYOUTS = [NODE_BATCHES, EDGE_BATCHES, NODE_CHUNK, EDGE_CHUNK]

DELTAS = pa.ipc.IpcWriteOptions(emit_dictionary_deltas=True)


def write_stream(batches, schema=None, options=DELTAS):
    schema = batches[0].schema if schema is None else schema
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema, options=options) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


class Maker:
    """Writes a recipe's batches in one layout, numbering them (and their
    ids) across every call, as one stream would."""

    def __init__(self, layout):
        self.layout = layout
        self.count = 0
        self.first_id = 0

    def arrange(self, batches):
        arranged = []
        for batch in batches:
            arranged.append(self.layout.arrange(batch, self.count, self.first_id))
            self.count += 1
            self.first_id += batch.num_rows
        return arranged

    def written(self, *batches, options=DELTAS):
        """The stream pyarrow writes (with deltas, by default)."""
        return Stream.parse(write_stream(self.arrange(batches), options=options))

    def spliced(self, *groups):
        """One stream of `groups` of batches, each group written on its own,
        so that each starts with its dictionaries whole: a dictionary that
        the group before had is replaced, whatever Arrow's writer would
        have made of it. Every group must have the first one's schema."""
        streams = [Stream.parse(write_stream(self.arrange(group))) for group in groups]
        messages = streams[0].messages[:1]
        for stream in streams:
            messages += [msg for msg in stream.messages if msg.kind != SCHEMA]
        return streams[0].with_messages(messages)


def without_last_batch(stream):
    """`stream` less its last record batch: what follows it stays."""
    last = max(i for i, msg in enumerate(stream.messages) if msg.kind == RECORD_BATCH)
    return stream.with_messages(stream.messages[:last] + stream.messages[last + 1:])


@dataclass
class Recipe:
    """A stream made in every layout. `premise`: None when Arrow reads the
    stream whole, else words of the fault Arrow finds in it; `every_byte`:
    cut it short at every byte, not only around its message boundaries."""
    name: str
    build: object        # Maker -> Stream
    premise: str | None = None
    every_byte: bool = False

    def streams(self):
        return {layout.name: self.build(Maker(layout)) for layout in LAYOUTS}


# ---- edits ----------------------------------------------------------------------------


@dataclass
class Edit:
    """A change to a stream, the same in every layout: `apply` takes a
    layout's Stream and the layout, and gives the changed bytes, or None
    where it does not apply."""
    label: str
    apply: object


def _edit_message(index, change):
    """An edit of message `index` alone: `change(message, layout)` returns
    the edited copy."""
    def apply(stream, layout):
        messages = list(stream.messages)
        messages[index] = change(messages[index], layout)
        return stream.with_messages(messages).to_bytes()
    return apply


def _set_length(value):
    def change(msg, layout):
        edited = msg.edit()
        edited.batch.length = value
        return edited
    return change


def _set_node(node, slot, value):
    """Field node `node` of the recipe's own columns (after the layout's
    leading ones): its length (slot 0) or null count (slot 1)."""
    def change(msg, layout):
        edited = msg.edit()
        edited.batch.nodes[node + (layout.lead if msg.kind == RECORD_BATCH else 0)][slot] = value
        return edited
    return change


def _set_buffer(buffer, slot, value):
    def change(msg, layout):
        edited = msg.edit()
        edited.batch.buffers[buffer][slot] = value
        return edited
    return change


def _set_body(buffer, at_end, data):
    """`data` written over the first (or last) bytes of a dictionary
    message's buffer."""
    def change(msg, layout):
        offset, length = msg.batch.buffers[buffer]
        at = offset + length - len(data) if at_end else offset
        body = bytearray(msg.body)
        body[at:at + len(data)] = data
        edited = msg.edit(body=bytes(body))
        return edited
    return change


def _messages_edit(reorder):
    def apply(stream, layout):
        return stream.with_messages(reorder(list(stream.messages))).to_bytes()
    return apply


NEGATIVE_OFFSET = (-150994944).to_bytes(4, "little", signed=True)


def dictionary_edits(index, msg, ids):
    """Every edit of dictionary message `index`."""
    found = []
    length = msg.batch.length
    entries, nulls = msg.batch.nodes[0]
    where = f"message {index} (dictionary {msg.dictionary_id}{', delta' if msg.is_delta else ''})"
    for label, value in [("one more", length + 1), ("one fewer", length - 1), ("0", 0),
                         ("INT64_MAX", INT64_MAX), ("-1", -1)]:
        if value != length and (label != "-1" or length - 1 != -1):
            found.append(Edit(f"{where}: RecordBatch.length {label} ({value})",
                              _edit_message(index, _set_length(value))))
    node_values = [(0, entries + 1, "entries one more"),
                   (1, entries + 1, "null count above its length"),
                   (1, nulls + 1, "null count one more")]
    if entries > 0:
        node_values.append((0, entries - 1, "entries one fewer"))
    seen = set()
    for slot, value, label in node_values:
        if (slot, value) not in seen:
            seen.add((slot, value))
            found.append(Edit(f"{where}: field node {label} ({value})",
                              _edit_message(index, _set_node(0, slot, value))))
    found.append(Edit(f"{where}: isDelta {not msg.is_delta}",
                      _edit_message(index, lambda m_, _: m_.edit(is_delta=not m_.is_delta))))
    for other in sorted(set(ids) - {msg.dictionary_id}) + [77]:
        found.append(Edit(f"{where}: id {other}",
                          _edit_message(index, lambda m_, _, o=other: m_.edit(dictionary_id=o))))
    for b, (offset, size) in enumerate(msg.batch.buffers):
        if size != 1:
            found.append(Edit(f"{where}: buffer {b} length 1",
                              _edit_message(index, _set_buffer(b, 1, 1))))
        if size > 0:
            found.append(Edit(f"{where}: buffer {b} length one fewer ({size - 1})",
                              _edit_message(index, _set_buffer(b, 1, size - 1))))
        if size >= 4:
            found.append(Edit(f"{where}: buffer {b} starts with int32 -150994944",
                              _edit_message(index, _set_body(b, False, NEGATIVE_OFFSET))))
        if size >= 1:
            found.append(Edit(f"{where}: buffer {b} ends with byte 0xff",
                              _edit_message(index, _set_body(b, True, b"\xff"))))
    return found


def record_batch_edits(index, msg, own_nodes):
    """Every edit of record batch message `index` whose first `own_nodes`
    field nodes are the recipe's own columns."""
    found = []
    length = msg.batch.length
    where = f"message {index} (record batch)"
    for value in sorted({length + 1, max(length - 1, 0), 0} - {length}):
        found.append(Edit(f"{where}: RecordBatch.length {value}",
                          _edit_message(index, _set_length(value))))
    for node in range(own_nodes):
        entries, nulls = msg.batch.nodes[node]
        for slot, value, label in [(0, entries + 1, "length one more"),
                                   (0, entries - 1, "length one fewer"),
                                   (1, nulls + 1, "null count one more")]:
            if value >= 0:
                found.append(Edit(f"{where}: field node {node} {label} ({value})",
                                  _edit_message(index, _set_node(node, slot, value))))
    return found


def message_edits(count):
    """Messages (after the schema) left out, repeated and moved."""
    found = []
    for i in range(1, count):
        found.append(Edit(f"message {i} left out",
                          _messages_edit(lambda ms, i=i: ms[:i] + ms[i + 1:])))
        found.append(Edit(f"message {i} repeated",
                          _messages_edit(lambda ms, i=i: ms[:i + 1] + ms[i:])))
        if i + 1 < count:
            found.append(Edit(f"messages {i} and {i + 1} swapped",
                              _messages_edit(lambda ms, i=i: ms[:i] + [ms[i + 1], ms[i]] + ms[i + 2:])))
            found.append(Edit(f"message {i} moved to the end",
                              _messages_edit(lambda ms, i=i: ms[:i] + ms[i + 1:] + [ms[i]])))
    return found


def edits_of(stream):
    """Every edit of the metadata and order of `stream` (a recipe's stream
    in the node layout, whose field nodes are all the recipe's own)."""
    ids = {msg.dictionary_id for msg in stream.messages if msg.kind == DICTIONARY_BATCH}
    found = []
    for index, msg in enumerate(stream.messages):
        if msg.kind == DICTIONARY_BATCH:
            found += dictionary_edits(index, msg, ids)
        elif msg.kind == RECORD_BATCH:
            found += record_batch_edits(index, msg, len(msg.batch.nodes))
    return found + message_edits(len(stream.messages))


def random_edits(stream, rng, count):
    """`count` edits that set a random field of a random message to a
    random value, breadth beyond the fixed ones."""
    candidates = [(i, msg) for i, msg in enumerate(stream.messages)
                  if msg.kind in (DICTIONARY_BATCH, RECORD_BATCH)]
    values = [0, 1, 2, 3, 7, 8, 64, -1, -8, 1 << 31, (1 << 31) - 1, 1 << 32, INT64_MAX, -INT64_MAX - 1]
    found = []
    for _ in range(count if candidates else 0):
        index, msg = rng.choice(candidates)
        own = len(msg.batch.nodes)
        what = rng.choice(["length", "node", "buffer"])
        value = rng.choice(values)
        if what == "length":
            change, label = _set_length(value), "RecordBatch.length"
        elif what == "node":
            node, slot = rng.randrange(own), rng.randrange(2)
            change, label = _set_node(node, slot, value), f"field node {node} slot {slot}"
        else:
            if not msg.batch.buffers:
                continue
            buffer, slot = rng.randrange(len(msg.batch.buffers)), rng.randrange(2)
            if msg.kind == RECORD_BATCH:
                continue  # buffer positions move with the layout's own columns
            change, label = _set_buffer(buffer, slot, value), f"buffer {buffer} slot {slot}"
        found.append(Edit(f"message {index}: {label} = {value}", _edit_message(index, change)))
    return found


def truncations(streams, every_byte):
    """Each layout's stream cut short: inside each message (and the end
    marker) at every byte, or at a few places that matter (its first
    bytes, the ends of its prefix and metadata, the middle and the last
    byte of its body). A cut is named by its message and its place in it;
    a layout whose message is too short for it has none."""
    parsed = {name: Stream.parse(data) for name, data in streams.items()}
    any_stream = next(iter(parsed.values()))
    count = len(any_stream.messages) + 1  # the messages, then the end marker
    cuts = {}
    for name, stream in parsed.items():
        data = stream.to_bytes()
        starts = stream.boundaries()
        for i in range(count):
            start, end = starts[i], starts[i + 1]
            if every_byte:
                places = {f"byte {o}": o for o in range(end - start)}
            else:
                places = {"byte 0": 0, "byte 1": 1, "byte 4": 4}
                if i < len(stream.messages):
                    meta_end = 8 + int.from_bytes(data[start + 4:start + 8], "little")
                    body = end - start - meta_end
                    places.update({"last metadata byte": meta_end - 1, "body start": meta_end,
                                   "body middle": meta_end + body // 2, "last byte": end - start - 1})
            for label, offset in places.items():
                if 0 <= offset < end - start:
                    cuts.setdefault(f"cut in message {i} at {label}", {})[name] = data[:start + offset]
    return cuts


# ---- the calls ------------------------------------------------------------------------


def declared_counts(data, reading):
    """The row and batch counts a segment's footer or a chunk's manifest
    gives for `data`: Arrow's when it reads the stream whole, else what the
    stream's record batch messages declare, as far as they can be read."""
    if reading.fault is None:
        return reading.rows, len(reading.batches)
    rows = batches = 0
    at = 0
    while True:
        try:
            message, at = read_message(data, at)
        except (ValueError, struct.error, IndexError):
            break
        if message is None:
            break
        if message.kind == RECORD_BATCH:
            rows += max(message.batch.length, 0)
            batches += 1
    return rows, batches


def refusal(code, where_words, reading):
    """The engine's words for Arrow's fault."""
    return ("refused", f"{code}: {where_words[reading.where]}{reading.fault}")


STORED_WORDS = {"stream": "invalid Arrow IPC stream: ", "batch": "invalid Arrow IPC batch: "}
PLAN_WORDS = {"stream": "invalid NodeScan Arrow stream: ", "batch": "invalid NodeScan batch: "}


def attempt(call):
    try:
        return ("accepted", call())
    except m.TolvaneDbError as error:
        return ("refused", str(error))


def returned(streams, names=None):
    """What Arrow reads of the streams a scan or plan returned: their
    batches' values, or the first fault."""
    values = []
    for stream in streams:
        reading = arrow_reading(stream)
        if reading.fault is not None:
            return ("unreadable", f"{reading.where}: {reading.fault}")
        values += [batch_values(b, names) for b in reading.batches]
    return ("accepted", values)


def visible(batches, snapshot):
    """The batches with only the rows visible at `snapshot` (every batch
    kept)."""
    kept = []
    for batch in batches:
        created = batch.column("_created_lsn").to_pylist()
        deleted = batch.column("_deleted_lsn").to_pylist()
        mask = [c is not None and c <= snapshot and (d is None or d > snapshot)
                for c, d in zip(created, deleted)]
        kept.append(batch.filter(pa.array(mask, pa.bool_())))
    return kept


@dataclass
class Mismatch:
    call: str
    case: str
    expected: tuple
    got: tuple

    def category(self):
        if self.expected[0] == self.got[0] == "accepted":
            return f"{self.call}: both accept, values differ"
        if self.expected[0] == self.got[0] == "refused":
            return f"{self.call}: both refuse, words differ"
        return f"{self.call}: Arrow {_verdict(self.expected)}, engine {_verdict(self.got)}"

    def describe(self):
        return (f"[{self.call}] {self.case}\n    Arrow:  {_render(self.expected)}"
                f"\n    engine: {_render(self.got)}")


def _verdict(outcome):
    return {"accepted": "accepts", "refused": "refuses",
            "readable": "refused the appended stream (what the engine returns must still read)",
            "unreadable": "returns a stream Arrow refuses"}[outcome[0]]


def _render(outcome, limit=400):
    text = f"{outcome[0]}: {outcome[1]!r}" if outcome[0] != "refused" else f"refused: {outcome[1]}"
    return text if len(text) <= limit else text[:limit] + "..."


def _differing(expected, got):
    """The first batch where two lists of batch values differ, for the
    report: both sides cut down to it."""
    if expected[0] != "accepted" or got[0] != "accepted" or not isinstance(expected[1], list):
        return expected, got
    e, g = expected[1], got[1]
    for i in range(max(len(e), len(g))):
        if i >= len(e) or i >= len(g) or e[i] != g[i]:
            return (("accepted", f"{len(e)} batches; batch {i}: {e[i] if i < len(e) else None}"),
                    ("accepted", f"{len(g)} batches; batch {i}: {g[i] if i < len(g) else None}"))
    return expected, got


class Bench:
    """A bundle with a store of each kind for appends and one for chunks
    placed by hand, emptied again after each use, and room for segment
    files. `check` puts the streams of one case through every call."""

    def __init__(self, root):
        self.root = root
        self.bundle = os.path.join(root, "g")
        m.create_bundle(self.bundle)
        self.empty = {}
        for kind in (NODE, EDGE):
            for name in ("appended", "placed"):
                kind.open(self.bundle, name=name, create=True)
                self.empty[kind.word, name] = read_bytes(kind.manifest_path(self.bundle, name))
        self.mismatches = []
        self.cases = 0

    def empty_store(self, kind, name):
        write_text(kind.manifest_path(self.bundle, name),
                   self.empty[kind.word, name].decode())
        chunks = os.path.join(kind.store_dir(self.bundle, name), "chunks")
        for chunk in os.listdir(chunks):
            os.remove(os.path.join(chunks, chunk))

    def place_chunk(self, kind, data, rows, batches):
        """The store "placed" holding `data` as its one chunk, listed in its
        manifest with `rows` and `batches` (as add_raw_chunk does, from an
        empty store)."""
        directory = kind.store_dir(self.bundle, "placed")
        write_segment(os.path.join(directory, "chunks", "00000000.col"), data,
                      row_count=rows, batch_count=batches)
        manifest = json.loads(self.empty[kind.word, "placed"])
        manifest["chunks"] = [{"path": "chunks/00000000.col", "row_count": rows,
                               "start_" + kind.id: 0, "end_" + kind.id: rows}]
        manifest[kind.counter] = rows
        write_text(kind.manifest_path(self.bundle, "placed"), json.dumps(manifest, indent=2) + "\n")

    def note(self, call, case, expected, got):
        if expected != got:
            expected, got = _differing(expected, got)
            self.mismatches.append(Mismatch(call, case, expected, got))

    def check(self, case, streams, snapshot):
        """`streams`: {layout name: bytes}; `snapshot`: the LSN at which
        chunks placed by hand are read."""
        self.cases += 1
        for layout in LAYOUTS:
            data = streams.get(layout.name)
            if data is None:
                continue
            reading = arrow_reading(data)
            if layout is NODE_BATCHES:
                self.check_segments(case, data, reading)
            if layout.stored:
                self.check_chunk(case, layout.kind, data, reading, snapshot)
            else:
                self.check_append(case, layout.kind, data, reading)

    # -- segments

    def check_segments(self, case, data, reading):
        path = os.path.join(self.root, "written.col")
        if reading.fault is not None:
            expected = refusal("TVN-7001", STORED_WORDS, reading)
        elif not reading.batches:
            expected = ("refused", "TVN-7001: cannot write an empty column segment")
        else:
            expected = ("accepted", (reading.rows, len(reading.batches)))
        got = attempt(lambda: m.write_column_segment_from_ipc(path, data))
        if got[0] == "accepted":
            got = ("accepted", (got[1]["row_count"], got[1]["batch_count"]))
            os.remove(path)
        self.note("segment write", case, expected, got)

        path = os.path.join(self.root, "stored.col")
        rows, batches = declared_counts(data, reading)
        write_segment(path, data, row_count=rows, batch_count=batches)
        if reading.fault is not None:
            expected = refusal("TVN-7001", STORED_WORDS, reading)
        else:
            expected = ("accepted", (reading.names,
                                     [(b.num_rows, b.num_columns) for b in reading.batches]))
        got = attempt(lambda: m.decode_column_segment(path))
        if got[0] == "accepted":
            got = ("accepted", (got[1]["field_names"],
                                [(b["row_count"], b["column_count"]) for b in got[1]["batches"]]))
        self.note("segment decode", case, expected, got)

    # -- appends and what they stored

    def check_append(self, case, kind, data, reading):
        word = kind.word
        if reading.fault is not None:
            expected = refusal("TVN-7001", STORED_WORDS, reading)
        elif reading.rows == 0:
            expected = ("refused", f"{kind.code_batch}: cannot append empty {word} batch")
        else:
            expected = ("accepted", reading.rows)
        got = attempt(lambda: kind.append(self.bundle, data, lsn=1, name="appended")["row_count"])
        self.note(f"{word} append", case, expected, got)
        if got[0] != "accepted":
            return
        # What the append stored is read back by every call that decodes it
        # (a scan without a snapshot returns the chunk as stored: Arrow
        # reads that). Whatever the engine accepted, what it returns must be
        # a stream Arrow reads; where Arrow accepted the input, with its
        # values.
        if reading.fault is None:
            names = reading.batches[0].schema.names
            wanted = ("accepted", [batch_values(b) for b in reading.batches])
        else:
            names, wanted = None, None
        reads = {f"{word} scan after append": lambda: kind.scan(self.bundle, name="appended"),
                 f"{word} scan at snapshot after append":
                     lambda: kind.scan(self.bundle, 1, name="appended")}
        if kind is NODE:
            plan = json.dumps({"op": "node_scan", "class_iri": IRI, "local_name": "appended"})
            reads["plan after append"] = lambda: m.execute_plan(self.bundle, plan)
            reads["plan at snapshot after append"] = lambda: m.execute_plan(self.bundle, plan, 1)
        for call, read in reads.items():
            got = attempt(read)
            if got[0] == "accepted":
                got = returned(got[1], names)
            if wanted is not None:
                self.note(call, case, wanted, got)
            elif got[0] != "accepted":
                self.note(call, case, ("readable", "a stream that Arrow reads"), got)
        self.empty_store(kind, "appended")

    # -- chunks placed by hand

    def check_chunk(self, case, kind, data, reading, snapshot):
        self.place_chunk(kind, data, *declared_counts(data, reading))
        at_snapshot = refusal("TVN-7001", STORED_WORDS, reading) if reading.fault else (
            "accepted", [batch_values(b) for b in visible(reading.batches, snapshot)])
        got = attempt(lambda: kind.scan(self.bundle, snapshot, name="placed"))
        if got[0] == "accepted":
            got = returned(got[1])
        self.note(f"{kind.word} chunk scan at snapshot", case, at_snapshot, got)
        if kind is not NODE:
            return
        plan = json.dumps({"op": "node_scan", "class_iri": IRI, "local_name": "placed"})
        whole = refusal("TVN-6001", PLAN_WORDS, reading) if reading.fault else (
            "accepted", [batch_values(b) for b in reading.batches])
        got = attempt(lambda: m.execute_plan(self.bundle, plan))
        if got[0] == "accepted":
            got = returned(got[1])
        self.note("node chunk plan", case, whole, got)
        got = attempt(lambda: m.execute_plan(self.bundle, plan, snapshot))
        if got[0] == "accepted":
            got = returned(got[1])
        self.note("node chunk plan at snapshot", case, at_snapshot, got)

    # -- the report

    def report(self, examples=1):
        """The mismatches grouped by call and verdicts, with examples."""
        groups = {}
        for mismatch in self.mismatches:
            groups.setdefault(mismatch.category(), []).append(mismatch)
        lines = [f"{len(self.mismatches)} mismatches over {self.cases} cases"]
        for category, found in sorted(groups.items()):
            lines.append(f"-- {category}: {len(found)}")
            lines += [m_.describe() for m_ in found[:examples]]
        return "\n".join(lines)
