"""Arrow IPC stream messages read into plain values, edited, and written
back, so that tests can make streams that no writer makes: other lengths,
field nodes, null counts, dictionary ids and delta flags, messages left
out, repeated or moved.

A stream is a sequence of messages ended by the end-of-stream marker
(0xFFFFFFFF, then a zero int32). A message is the continuation marker
0xFFFFFFFF, an int32 metadata length, the metadata (a flatbuffer whose root
is a Message table, padded to a multiple of 8) and the body.

The tables read here, with their field indexes:

    Message         version (0, int16), header_type (1, uint8),
                    header (2, table), bodyLength (3, int64)
    DictionaryBatch id (0, int64), data (1, RecordBatch), isDelta (2, bool)
    RecordBatch     length (0, int64), nodes (1, [FieldNode]),
                    buffers (2, [Buffer]), compression (3, table),
                    variadicBufferCounts (4, [int64])
    FieldNode       struct {length: int64, null_count: int64}
    Buffer          struct {offset: int64, length: int64}

Flatbuffers leave out fields that hold their default value (an id of 0, a
false isDelta, a length of 0), so an edit cannot always be made in place:
an edited message is written afresh with every field present. Schema
messages are never edited; they are kept byte for byte."""

import struct
from dataclasses import dataclass, replace

CONTINUATION = 0xFFFFFFFF
END_OF_STREAM = struct.pack("<Ii", CONTINUATION, 0)

SCHEMA, DICTIONARY_BATCH, RECORD_BATCH = 1, 2, 3
METADATA_V5 = 4

# ---- reading a flatbuffer ------------------------------------------------------


class Table:
    """A flatbuffer table at `at` in `data`."""

    def __init__(self, data, at):
        self.data, self.at = data, at
        self.vtable = at - struct.unpack_from("<i", data, at)[0]
        self.vtable_size = struct.unpack_from("<H", data, self.vtable)[0]

    def where(self, index):
        """Where field `index` is stored, or None when it is left out."""
        if 4 + 2 * index >= self.vtable_size:
            return None
        offset = struct.unpack_from("<H", self.data, self.vtable + 4 + 2 * index)[0]
        return self.at + offset if offset else None

    def scalar(self, index, fmt, default=0):
        at = self.where(index)
        return default if at is None else struct.unpack_from(fmt, self.data, at)[0]

    def _target(self, index):
        at = self.where(index)
        return None if at is None else at + struct.unpack_from("<I", self.data, at)[0]

    def table(self, index):
        target = self._target(index)
        return None if target is None else Table(self.data, target)

    def structs(self, index, fmt):
        """A vector of structs of `fmt`, as a list of lists; None when absent."""
        target = self._target(index)
        if target is None:
            return None
        count = struct.unpack_from("<I", self.data, target)[0]
        size = struct.calcsize(fmt)
        return [list(struct.unpack_from(fmt, self.data, target + 4 + size * i))
                for i in range(count)]


# ---- messages as values ----------------------------------------------------------


@dataclass
class Batch:
    """A RecordBatch table: a record batch's, or a dictionary batch's data."""
    length: int
    nodes: list          # [[length, null_count], ...] in field order, depth first
    buffers: list        # [[offset, length], ...]
    variadic: list | None = None   # variadicBufferCounts, when present
    compressed: bool = False       # a BodyCompression table is present (never rewritten)

    def copy(self):
        return Batch(self.length, [list(n) for n in self.nodes], [list(b) for b in self.buffers],
                     None if self.variadic is None else list(self.variadic), self.compressed)


@dataclass
class Message:
    """One message: its kind, what its header says, and its body."""
    kind: int                 # SCHEMA, DICTIONARY_BATCH, RECORD_BATCH, or another header type
    body: bytes
    body_length: int          # as the metadata declares it
    raw: bytes = b""          # the message as read; written as is unless `edited`
    version: int = METADATA_V5
    batch: Batch | None = None
    dictionary_id: int = 0
    is_delta: bool = False
    edited: bool = False

    def edit(self, **changes):
        """A copy with `changes` made, to be written afresh."""
        changed = replace(self, **changes, edited=True)
        if self.batch is not None and "batch" not in changes:
            changed.batch = self.batch.copy()
        return changed

    def to_bytes(self):
        if not self.edited:
            return self.raw
        metadata = _message_metadata(self)
        metadata += bytes(-len(metadata) % 8)
        return struct.pack("<Ii", CONTINUATION, len(metadata)) + metadata + self.body


def _read_batch(table):
    compressed = table.where(3) is not None
    return Batch(table.scalar(0, "<q"), table.structs(1, "<qq") or [],
                 table.structs(2, "<qq") or [],
                 None if table.where(4) is None else [v for [v] in table.structs(4, "<q")],
                 compressed)


def read_message(data, at):
    """The message at `at` and where the next one starts; None at the
    end-of-stream marker or the end of `data`."""
    if at + 8 > len(data):
        return None, at
    marker, metadata_length = struct.unpack_from("<Ii", data, at)
    if marker != CONTINUATION:
        raise ValueError(f"no continuation marker at {at}")
    if metadata_length == 0:
        return None, at
    metadata = at + 8
    root = Table(data, metadata + struct.unpack_from("<I", data, metadata)[0])
    kind = root.scalar(1, "<B")
    body_length = root.scalar(3, "<q")
    body = metadata + metadata_length
    end = body + body_length
    message = Message(kind=kind, body=bytes(data[body:end]), body_length=body_length,
                      raw=bytes(data[at:end]), version=root.scalar(0, "<h"))
    header = root.table(2)
    if kind == RECORD_BATCH:
        message.batch = _read_batch(header)
    elif kind == DICTIONARY_BATCH:
        message.dictionary_id = header.scalar(0, "<q")
        message.batch = _read_batch(header.table(1))
        message.is_delta = bool(header.scalar(2, "<B"))
    return message, end


@dataclass
class Stream:
    """A stream as its messages (the schema message first) and what follows
    the last one (the end-of-stream marker, or nothing)."""
    messages: list
    tail: bytes = END_OF_STREAM

    @staticmethod
    def parse(data):
        messages, at = [], 0
        while True:
            message, next_at = read_message(data, at)
            if message is None:
                return Stream(messages, bytes(data[at:]))
            messages.append(message)
            at = next_at

    def to_bytes(self):
        return b"".join(m.to_bytes() for m in self.messages) + self.tail

    def with_messages(self, messages, tail=None):
        return Stream(list(messages), self.tail if tail is None else tail)

    def boundaries(self):
        """Where each message starts, then where the tail starts and ends."""
        at, found = 0, []
        for message in self.messages:
            found.append(at)
            at += len(message.to_bytes())
        return found + [at, at + len(self.tail)]


# ---- writing a message afresh ------------------------------------------------------


class _Builder:
    """Lays a flatbuffer out front to back: each table's vtable just before
    it, everything a table refers to after it (offsets point forward), int64
    fields and struct vectors on multiples of 8 from the buffer's start, as
    a verifier that checks alignment wants."""

    def __init__(self):
        self.data = bytearray(8)  # the root offset, then padding
        self.patches = []          # (where an offset is stored, the object it names)

    def _align(self, modulus, remainder=0):
        while len(self.data) % modulus != remainder:
            self.data.append(0)

    def table(self, fields):
        """`fields`: [(index, format, value)] with format "q", "h", "B" or
        "ref" (an offset to an object made later: value is a key). Returns
        the table's position."""
        ordered = sorted(fields, key=lambda f: {"q": 0, "ref": 1, "h": 2, "B": 3}[f[1]])
        layout, size = [], 4
        for index, fmt, value in ordered:
            width = {"q": 8, "ref": 4, "h": 2, "B": 1}[fmt]
            layout.append((index, fmt, value, size))
            size += width
        size += -size % 4
        slots = max(index for index, *_ in fields) + 1
        vtable = struct.pack(f"<HH{slots}H", 4 + 2 * slots, size,
                             *[next((at for i, _, _, at in layout if i == s), 0)
                               for s in range(slots)])
        # The vtable ends where the table starts, and the table's int64
        # fields (right after its 4-byte vtable offset) fall on multiples of 8.
        self._align(8, 4)
        while (len(self.data) + len(vtable)) % 8 != 4:
            self.data += b"\x00\x00"
        vtable_at = len(self.data)
        self.data += vtable
        table_at = len(self.data)
        self.data += struct.pack("<i", table_at - vtable_at) + bytes(size - 4)
        for index, fmt, value, at in layout:
            if fmt == "ref":
                self.patches.append((table_at + at, value))
            else:
                struct.pack_into("<" + fmt, self.data, table_at + at, value)
        return table_at

    def vector(self, items, fmt):
        """A vector of structs (or scalars) of `fmt`, its elements on a
        multiple of 8."""
        self._align(8, 4)
        at = len(self.data)
        self.data += struct.pack("<I", len(items))
        for item in items:
            self.data += struct.pack("<" + fmt, *item)
        return at

    def resolve(self, positions):
        for where, key in self.patches:
            struct.pack_into("<I", self.data, where, positions[key] - where)
        return bytes(self.data)


def _batch_fields(batch):
    """A RecordBatch table's fields; its vectors are made by _batch_vectors."""
    if batch.compressed:
        raise ValueError("a compressed batch is not written afresh")
    fields = [(0, "q", batch.length), (1, "ref", "nodes"), (2, "ref", "buffers")]
    if batch.variadic is not None:
        fields.append((4, "ref", "variadic"))
    return fields


def _batch_vectors(builder, batch, positions):
    positions["nodes"] = builder.vector(batch.nodes, "qq")
    positions["buffers"] = builder.vector(batch.buffers, "qq")
    if batch.variadic is not None:
        positions["variadic"] = builder.vector([[v] for v in batch.variadic], "q")


def _message_metadata(message):
    if message.kind not in (RECORD_BATCH, DICTIONARY_BATCH):
        raise ValueError("only batch messages are written afresh")
    builder, positions = _Builder(), {}
    root = builder.table([(0, "h", message.version), (1, "B", message.kind),
                          (2, "ref", "header"), (3, "q", message.body_length)])
    struct.pack_into("<I", builder.data, 0, root)
    if message.kind == RECORD_BATCH:
        positions["header"] = builder.table(_batch_fields(message.batch))
    else:
        positions["header"] = builder.table([(0, "q", message.dictionary_id),
                                             (1, "ref", "data"),
                                             (2, "B", int(message.is_delta))])
        positions["data"] = builder.table(_batch_fields(message.batch))
    _batch_vectors(builder, message.batch, positions)
    return builder.resolve(positions)
