"""Every call that decodes an Arrow IPC stream reads it as Arrow's own
reader does, reading in order and validating each batch in full: the same
verdict, the same words for the first fault in stream order, and the same
values where both accept (floats bit for bit).

The calls: write_column_segment_from_ipc (and the counts of its info),
decode_column_segment over a segment that holds the stream as it is,
append_node_batch and append_edge_batch, then the scans at a snapshot
and the node_scan plans (with and without a snapshot) over what an append
stored, and over a chunk that holds the stream itself in a store's layout.

The streams come from recipes (dictionaries growing by deltas, replaced,
several of them, inside lists, structs and maps, empty ones, zero-row
batches, a delta that no batch reaches, faults Arrow refuses), some fixed
and some drawn at random, each then edited in its metadata (lengths,
field nodes, null counts, delta flags, ids, buffers), in its message order
(messages left out, repeated, moved) and cut short. The reference is
pyarrow, in this process (ipc_agreement.arrow_reading)."""

import json
import random
import struct

import numpy as np
import pyarrow as pa
import pytest

import _tolvanedb_native as m
from ipc_agreement import (LAYOUTS, NODE_BATCHES, Bench, Maker, Recipe, arrow_reading, batch_values,
                           edits_of, random_edits, truncations, without_last_batch, write_stream)
from ipc_messages import RECORD_BATCH, SCHEMA, Stream
from store_support import IRI, NODE, fresh_bundle

# ---- recipes ---------------------------------------------------------------------------


def dictionary(indices, entries, type_=None, index_type=pa.int32(), checked=True):
    """A dictionary column; `checked=False` lets an index fall outside the
    entries (Arrow's writer writes it as it is)."""
    if not isinstance(entries, pa.Array):
        entries = pa.array(entries, type_)
    return pa.DictionaryArray.from_arrays(pa.array(indices, index_type), entries, safe=checked)


def batch(**columns):
    return pa.record_batch(list(columns.values()), names=list(columns))


def in_list(offsets, values):
    return pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), values)


def in_struct(values, mask=None):
    numbers = pa.array(range(len(values)), pa.int32())
    return pa.StructArray.from_arrays([values, numbers], names=["d", "n"],
                                      mask=None if mask is None else pa.array(mask, pa.bool_()))


def in_map(offsets, items):
    keys = pa.array([f"k{i}" for i in range(len(items))], pa.string())
    return pa.MapArray.from_arrays(pa.array(offsets, pa.int32()), keys, items)


def floats(bits, type_):
    """Floats of exactly the bit patterns `bits`."""
    width = {pa.float16(): np.uint16, pa.float32(): np.uint32, pa.float64(): np.uint64}[type_]
    values = np.array(bits, dtype=width).view({np.uint16: np.float16, np.uint32: np.float32,
                                               np.uint64: np.float64}[width])
    return pa.array(values, type_)


def invalid_utf8(words):
    """A string array holding `words` (bytes) as they are, valid UTF-8 or not."""
    offsets = [0]
    for word in words:
        offsets.append(offsets[-1] + len(word))
    return pa.Array.from_buffers(pa.string(), len(words),
                                 [None, pa.py_buffer(struct.pack(f"<{len(offsets)}i", *offsets)),
                                  pa.py_buffer(b"".join(words))])


WORDS = ["a", "bb", "ccc", "", "dddd"]


def string_deltas(make):
    return make.written(batch(v=dictionary([0, 1, None], WORDS[:2])),
                        batch(v=dictionary([2, 0], WORDS[:3])),
                        batch(v=dictionary([4, 3, 2], WORDS)))


def deltas_used_a_batch_later(make):
    return make.written(batch(v=dictionary([0, 1], ["a", "b"])),
                        batch(v=dictionary([1, 0], ["a", "b", "c"])),
                        batch(v=dictionary([2, None], ["a", "b", "c", "d"])))


def binary_replacement_then_deltas(make):
    first = pa.array([b"\x00", b"ab"], pa.binary())
    second = pa.array([b"z", b"", b"\xff\xfe"], pa.binary())
    return make.written(batch(v=dictionary([1, 0], first)),
                        batch(v=dictionary([0], second.slice(0, 1))),
                        batch(v=dictionary([], second.slice(0, 1))),
                        batch(v=dictionary([2, 1, None], second)))


def int_deltas_around_empty_batches(make):
    entries = pa.array([-(1 << 63), (1 << 63) - 1, 0, 7], pa.int64())
    return make.written(batch(v=dictionary([1], entries.slice(0, 2)), w=pa.array([1], pa.int32())),
                        batch(v=dictionary([], entries.slice(0, 2)), w=pa.array([], pa.int32())),
                        batch(v=dictionary([], entries.slice(0, 3)), w=pa.array([], pa.int32())),
                        batch(v=dictionary([3, 2], entries), w=pa.array([None, 2], pa.int32())))


def two_dictionaries_growing_apart(make):
    words = pa.array(WORDS)
    numbers = pa.array([10, 20, 30], pa.int16())
    return make.written(
        batch(v=dictionary([0, 0], words.slice(0, 1)), w=dictionary([0, 0], numbers.slice(0, 1), index_type=pa.int8())),
        batch(v=dictionary([1, 0], words.slice(0, 2)), w=dictionary([0, 1], numbers.slice(1, 2), index_type=pa.int8())),
        batch(v=dictionary([0, 4], words), w=dictionary([2, 1], numbers.slice(1, 2).take([0, 1, 1]),
                                                     index_type=pa.int8())))


def three_ids_replaced_in_turn(make):
    a, b = pa.array(["x", "y"]), pa.array(["p", "q", "r"])
    f = floats([0x3FF0000000000000, 0x4000000000000000], pa.float64())
    g = floats([0x4000000000000000, 0x3FF0000000000000], pa.float64())
    return make.written(batch(s=dictionary([0, 1], a), t=dictionary([2, 0], b), u=dictionary([1, 1], f)),
                        batch(s=dictionary([1, 0], b), t=dictionary([2, 1], b), u=dictionary([0, 1], f)),
                        batch(s=dictionary([2, 2], b), t=dictionary([0, 1], a), u=dictionary([1, 0], g)))


def dictionary_in_a_list(make):
    words = pa.array(WORDS)
    return make.written(batch(l=in_list([0, 2, 2, 3], dictionary([0, 1, 1], words.slice(0, 2)))),
                        batch(l=in_list([0, 1, 3], dictionary([2, None, 0], words.slice(0, 3)))),
                        batch(l=in_list([0, 0], dictionary([], words.slice(0, 3)))),
                        batch(l=in_list([0, 3], dictionary([4, 3, 1], words))))


def dictionary_in_a_struct(make):
    entries = pa.array([b"\x01", b"\x02\x03", b"", b"\x04"], pa.binary())
    return make.written(batch(st=in_struct(dictionary([0, 1], entries.slice(0, 2)), [False, True])),
                        batch(st=in_struct(dictionary([2, 0, 1], entries.slice(0, 3)))),
                        batch(st=in_struct(dictionary([3, 1], entries))))


def dictionary_in_a_map(make):
    words = pa.array(["m", "n", "o", "p"])
    return make.written(batch(mp=in_map([0, 2, 3], dictionary([0, 1, 0], words.slice(0, 2)))),
                        batch(mp=in_map([0, 0, 2], dictionary([2, 1], words.slice(0, 3)))),
                        batch(mp=in_map([0, 1], dictionary([3], words))))


def empty_dictionary_then_a_delta(make):
    words = pa.array(["x", "y"])
    return make.written(batch(v=dictionary([None, None], words.slice(0, 0))),
                        batch(v=dictionary([0, None, 1], words)))


def empty_binary_dictionary(make):
    return make.written(batch(v=dictionary([None, None], pa.array([], pa.binary()))))


def zero_row_batches_only(make):
    words = pa.array(["x"])
    return make.written(batch(v=dictionary([], words.slice(0, 0))),
                        batch(v=dictionary([], words)))


def schema_alone(make):
    stream = make.written(batch(v=dictionary([0], ["x"])))
    return stream.with_messages(stream.messages[:1])


def unreached_delta(make):
    return without_last_batch(make.written(batch(v=dictionary([0, 1], ["a", "b"])),
                                           batch(v=dictionary([2], ["a", "b", "c"]))))


def unreached_delta_with_invalid_utf8(make):
    return without_last_batch(make.written(
        batch(v=dictionary([0, 1], invalid_utf8([b"a", b"b"]))),
        batch(v=dictionary([2], invalid_utf8([b"a", b"b", b"\xff\xfe"])))))


def invalid_utf8_delta_reached(make):
    return make.written(batch(v=dictionary([0, 1], invalid_utf8([b"a", b"b"]))),
                        batch(v=dictionary([2], invalid_utf8([b"a", b"b", b"\xc3"]))))


def index_out_of_range_before_a_delta(make):
    return make.written(batch(v=dictionary([0, 2], ["a", "b"], checked=False)),
                        batch(v=dictionary([2, 1], ["a", "b", "c"])))


def index_out_of_range_before_two_deltas(make):
    return make.written(batch(v=dictionary([0, 2], ["a", "b"], checked=False)),
                        batch(v=dictionary([2, 1], ["a", "b", "c"])),
                        batch(v=dictionary([3], ["a", "b", "c", "d"])))


def index_out_of_range_in_the_last_batch(make):
    return make.written(batch(v=dictionary([0, 1], ["a", "b"])),
                        batch(v=dictionary([3], ["a", "b", "c"], checked=False)))


def negative_index(make):
    return make.written(batch(v=dictionary([0, -1], ["a", "b"], index_type=pa.int8(), checked=False)))


SIGNED_ZERO_64 = [0x0000000000000000, 0x3FF0000000000000]
NEGATIVE_ZERO_64 = [0x8000000000000000, 0x3FF0000000000000]
NAN_64 = [0x7FF8000000000000, 0x3FF0000000000000]
NAN_PAYLOAD_64 = [0x7FF8000000000001, 0x3FF0000000000000]


def float64_replaced_by_equal_bits_but_one(make):
    column = lambda bits: dictionary([0, 1], floats(bits, pa.float64()))  # noqa: E731
    return make.spliced([batch(v=column(SIGNED_ZERO_64))], [batch(v=column(NEGATIVE_ZERO_64))],
                        [batch(v=column(NAN_64))], [batch(v=column(NAN_PAYLOAD_64))])


def float32_deltas(make):
    entries = floats([0x80000000, 0x7FC00001, 0xFFC00000, 0x00000001, 0x7F800000], pa.float32())
    return make.written(batch(v=dictionary([0, 1], entries.slice(0, 2))),
                        batch(v=dictionary([2, 1, 0], entries.slice(0, 3))),
                        batch(v=dictionary([4, 3], entries)))


def float16_in_a_struct_replaced(make):
    first = floats([0x0000, 0x7E00, 0x3C00], pa.float16())
    second = floats([0x8000, 0x7E01, 0x3C00], pa.float16())
    return make.spliced([batch(st=in_struct(dictionary([0, 1, 2], first)))],
                        [batch(st=in_struct(dictionary([0, 1, 2], second)))])


def null_entries(make):
    entries = pa.array(["a", None, "c", None])
    return make.written(batch(v=dictionary([0, 1], entries.slice(0, 2))),
                        batch(v=dictionary([1, 3, 2, None], entries)))


def other_value_types(make):
    large = pa.array(["x", "yy", "zzz"], pa.large_string())
    fixed = pa.array([b"ab", b"cd", b"ef"], pa.binary(2))
    days = pa.array([0, -1, 19000], pa.date32())
    return make.written(
        batch(l=dictionary([0, 1], large.slice(0, 2)), f=dictionary([1, None], fixed.slice(0, 2)),
              d=dictionary([0, 0], days.slice(0, 1), index_type=pa.uint8())),
        batch(l=dictionary([2, 2], large), f=dictionary([2, 0], fixed),
              d=dictionary([2, 1], days, index_type=pa.uint8())))


RECIPES = [
    Recipe("string deltas", string_deltas, every_byte=True),
    Recipe("deltas used a batch later", deltas_used_a_batch_later),
    Recipe("binary replacement then deltas", binary_replacement_then_deltas),
    Recipe("int64 deltas around zero-row batches", int_deltas_around_empty_batches),
    Recipe("two dictionaries growing apart", two_dictionaries_growing_apart),
    Recipe("three ids replaced in turn", three_ids_replaced_in_turn),
    Recipe("dictionary in a list", dictionary_in_a_list),
    Recipe("dictionary in a struct", dictionary_in_a_struct),
    Recipe("dictionary in a map", dictionary_in_a_map),
    Recipe("empty dictionary then a delta", empty_dictionary_then_a_delta, every_byte=True),
    Recipe("empty binary dictionary", empty_binary_dictionary, every_byte=True),
    Recipe("zero-row batches only", zero_row_batches_only),
    Recipe("schema alone", schema_alone, every_byte=True),
    Recipe("unreached delta", unreached_delta),
    Recipe("unreached delta with invalid UTF-8", unreached_delta_with_invalid_utf8),
    Recipe("invalid UTF-8 delta reached", invalid_utf8_delta_reached, premise="Invalid UTF8"),
    Recipe("index out of range before a delta", index_out_of_range_before_a_delta,
           premise="out of bounds: 2 (should be in [0, 1])", every_byte=True),
    Recipe("index out of range before two deltas", index_out_of_range_before_two_deltas,
           premise="out of bounds: 2 (should be in [0, 1])"),
    Recipe("index out of range in the last batch", index_out_of_range_in_the_last_batch,
           premise="out of bounds: 3 (should be in [0, 2])"),
    Recipe("negative index", negative_index, premise="out of bounds: -1"),
    Recipe("float64 replaced by equal bits but one", float64_replaced_by_equal_bits_but_one),
    Recipe("float32 deltas", float32_deltas),
    Recipe("float16 in a struct replaced", float16_in_a_struct_replaced),
    Recipe("null entries", null_entries),
    Recipe("other value types", other_value_types),
]


# ---- recipes drawn at random -------------------------------------------------------------

FLOAT_PATTERNS = {
    pa.float16(): [0x0000, 0x8000, 0x7E00, 0x7E01, 0xFC01, 0x3C00, 0x7C00, 0x0001],
    pa.float32(): [0x00000000, 0x80000000, 0x7FC00000, 0x7FC00001, 0xFF800001, 0x3F800000,
                   0x7F800000, 0x00000001],
    pa.float64(): [0x0000000000000000, 0x8000000000000000, 0x7FF8000000000000,
                   0x7FF8000000000001, 0xFFF0000000000001, 0x3FF0000000000000,
                   0x7FF0000000000000, 0x0000000000000001],
}


def random_entries(rng, type_, count):
    """`count` dictionary entries of `type_`, now and then a null."""
    if pa.types.is_floating(type_):
        values = floats([rng.choice(FLOAT_PATTERNS[type_]) for _ in range(count)], type_)
        return values if rng.random() < 0.7 else pa.array(
            [None if rng.random() < 0.2 else v for v in values.to_pylist()], type_)
    if pa.types.is_string(type_):
        pick = lambda: rng.choice(["", "a", "bb", "\u00e9", "\u20ac\u20ac", "xyz"])  # noqa: E731
    elif pa.types.is_binary(type_) or pa.types.is_large_binary(type_):
        pick = lambda: bytes(rng.randrange(256) for _ in range(rng.randrange(4)))  # noqa: E731
    elif type_ == pa.int64():
        pick = lambda: rng.randrange(-(1 << 63), 1 << 63)  # noqa: E731
    else:
        pick = lambda: rng.randrange(256)  # noqa: E731
    return pa.array([None if rng.random() < 0.1 else pick() for _ in range(count)], type_)


VALUE_TYPES = [pa.string(), pa.binary(), pa.large_binary(), pa.int64(), pa.uint8(),
               pa.float16(), pa.float32(), pa.float64()]
INDEX_TYPES = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint32()]
SHAPES = ["alone", "in a list", "in a struct", "in a map"]


def random_column(rng):
    """A dictionary column's plan: its entries to draw from, its index
    type and where it sits."""
    return {"entries": random_entries(rng, rng.choice(VALUE_TYPES), 12),
            "index": rng.choice(INDEX_TYPES), "shape": rng.choice(SHAPES)}


def next_dictionary(rng, entries, current):
    """The dictionary a batch has after the one before it (`current`): kept
    (nothing written), grown (a delta), replaced by other entries, or
    emptied."""
    step = rng.choices(["keep", "grow", "replace", "empty"], [2, 5, 2, 1])[0]
    if step == "keep" and current is not None:
        return current
    if step == "grow" and current is not None and current.offset + len(current) < len(entries):
        end = min(len(entries), current.offset + len(current) + rng.randint(1, 3))
        return entries.slice(current.offset, end - current.offset)
    if step == "empty":
        return entries.slice(0, 0)
    start = rng.randrange(len(entries))
    return entries.slice(start, rng.randint(0, min(3, len(entries) - start)))


def random_indices(rng, count, entries, index_type, outside):
    indices = [None if not len(entries) or rng.random() < 0.15 else rng.randrange(len(entries))
               for _ in range(count)]
    if outside and count:
        indices[rng.randrange(count)] = len(entries) + rng.randint(0, 2)
    return dictionary(indices, entries, index_type=index_type, checked=not outside)


def shaped(rng, column, rows, entries, outside):
    """`rows` rows of the column: its dictionary array as the shape wants."""
    shape = column["shape"]
    if shape in ("alone", "in a struct"):
        values = random_indices(rng, rows, entries, column["index"], outside)
        if shape == "alone":
            return values
        return in_struct(values, [rng.random() < 0.2 for _ in range(rows)])
    offsets = [0]
    for row in range(rows):
        # A batch with an index out of range has an element to hold it.
        offsets.append(offsets[-1] + rng.randint(1 if outside and row == 0 else 0, 2))
    values = random_indices(rng, offsets[-1], entries, column["index"], outside)
    return in_list(offsets, values) if shape == "in a list" else in_map(offsets, values)


def random_recipe(seed):
    """A recipe of 2 to 5 batches of one or two dictionary columns (and
    now and then a plain one) whose dictionaries change from batch to
    batch at random; in about one recipe in five, one batch holds an
    index past its entries, and in one in five, a delta follows the last
    batch. About one recipe in four is written batch by batch and spliced,
    each dictionary whole, so that a dictionary Arrow's writer would call
    equal to the one before (float entries that differ only in a zero's
    sign or a NaN's payload) is still written."""
    def build(make):
        rng = random.Random(seed)
        columns = [random_column(rng) for _ in range(rng.randint(1, 2))]
        plain_column = rng.random() < 0.4
        count = rng.randint(2, 5)
        outside_at = rng.randrange(count) if rng.random() < 0.2 else None
        unreached = rng.random() < 0.2
        spliced = rng.random() < 0.25
        current = [None] * len(columns)
        batches = []
        for k in range(count + unreached):
            rows = rng.choice([1, 2, 3] if k == outside_at else [0, 1, 2, 3])
            arrays = {}
            for c, column in enumerate(columns):
                current[c] = next_dictionary(rng, column["entries"], current[c])
                arrays[f"c{c}"] = shaped(rng, column, rows, current[c], k == outside_at)
            if plain_column:
                arrays["p"] = pa.array([rng.randrange(100) for _ in range(rows)], pa.int32())
            batches.append(batch(**arrays))
        stream = make.spliced(*[[b] for b in batches]) if spliced else make.written(*batches)
        return without_last_batch(stream) if unreached else stream
    return Recipe(f"random {seed}", build)


RANDOM_RECIPES = [random_recipe(seed) for seed in range(16)]


def recipe_id(recipe):
    return recipe.name


def snapshot_of(stream):
    """The LSN at which chunks placed by hand are read: about half their
    batches visible (batch k is created at LSN k + 1)."""
    batches = sum(1 for msg in stream.messages if msg.kind == RECORD_BATCH)
    return max(1, (batches + 1) // 2)


def as_bytes(streams):
    return {name: stream.to_bytes() for name, stream in streams.items()}


@pytest.fixture
def bench(tmp):
    return Bench(tmp)


# ---- the premises ------------------------------------------------------------------------


@pytest.mark.parametrize("recipe", RECIPES, ids=recipe_id)
def test_each_recipe_reads_as_it_means_to(recipe):
    # Arrow reads each fixed recipe whole, or finds the fault it was made
    # with, in every layout; and a batch message written afresh by the
    # editor, unchanged, reads as the one Arrow's writer wrote.
    for layout, stream in recipe.streams().items():
        reading = arrow_reading(stream.to_bytes())
        if recipe.premise is None:
            assert reading.fault is None, (layout, reading.fault)
        else:
            assert reading.fault is not None and recipe.premise in reading.fault, (layout, reading.fault)
        rewritten = stream.with_messages([msg if msg.kind == SCHEMA else msg.edit()
                                          for msg in stream.messages])
        assert rewritten.to_bytes() != stream.to_bytes() or len(stream.messages) == 1
        again = arrow_reading(rewritten.to_bytes())
        assert (again.where, again.fault) == (reading.where, reading.fault), layout
        assert [batch_values(b) for b in again.batches] == [batch_values(b) for b in reading.batches]


def test_edits_reach_the_fields_they_name():
    # What an edit writes is what the editor reads back, and what Arrow
    # reads: a delta flag set on a replacement, an id and a length that
    # flatbuffers would leave out, a field node's null count.
    stream = Stream.parse(write_stream([
        batch(v=dictionary([0], ["a"])), batch(v=dictionary([0, 1], ["b", "c"]))]))
    [_, first, _, replacement, _] = stream.messages
    assert (first.dictionary_id, first.is_delta, replacement.is_delta) == (0, False, False)
    edited = replacement.edit(is_delta=True, dictionary_id=0)
    edited.batch.nodes[0][1] = 5
    edited.batch.length = 0
    again = Stream.parse(stream.with_messages(
        stream.messages[:3] + [edited] + stream.messages[4:]).to_bytes()).messages[3]
    assert (again.dictionary_id, again.is_delta, again.batch.length, again.batch.nodes) == (
        0, True, 0, [[2, 5]])
    assert again.body == replacement.body
    # Arrow now reads the second batch's dictionary as a delta: a, b, c.
    values = [batch_values(b)[2] for b in pa.ipc.open_stream(stream.with_messages(
        stream.messages[:3] + [replacement.edit(is_delta=True)] + stream.messages[4:]).to_bytes())]
    assert values == [[("a",)], [("a",), ("b",)]]


# ---- the streams, edited and cut ---------------------------------------------------------


@pytest.mark.parametrize("recipe", RECIPES + RANDOM_RECIPES, ids=recipe_id)
def test_edited_streams_read_as_arrow_reads_them(bench, recipe):
    streams = recipe.streams()
    node = streams[NODE_BATCHES.name]
    snapshot = snapshot_of(node)
    bench.check("as written", as_bytes(streams), snapshot)
    rng = random.Random(recipe.name)
    for edit in edits_of(node) + random_edits(node, rng, 16):
        bench.check(edit.label, {layout.name: edit.apply(streams[layout.name], layout)
                                 for layout in LAYOUTS}, snapshot)
    if bench.mismatches:
        pytest.fail(bench.report(), pytrace=False)


@pytest.mark.parametrize("recipe", RECIPES + RANDOM_RECIPES, ids=recipe_id)
def test_cut_streams_read_as_arrow_reads_them(bench, recipe):
    streams = recipe.streams()
    snapshot = snapshot_of(streams[NODE_BATCHES.name])
    for label, cut in truncations(as_bytes(streams), recipe.every_byte).items():
        bench.check(label, cut, snapshot)
    if bench.mismatches:
        pytest.fail(bench.report(), pytrace=False)


# ---- streams the engine has been seen to read otherwise ---------------------------------
# Each is one of the cases above, named: the recipe and the edit made to it.

NAMED_CASES = {
    # A dictionary message's RecordBatch.length is not read by Arrow: the
    # field node says how many entries it holds.
    "first dictionary declares one entry more than it holds": (
        "index out of range before a delta", "message 1 (dictionary 0): RecordBatch.length one more (3)"),
    "later delta declares INT64_MAX entries": (
        "index out of range before two deltas",
        "message 5 (dictionary 0, delta): RecordBatch.length INT64_MAX (9223372036854775807)"),
    "delta declares -1 entries": (
        "deltas used a batch later", "message 3 (dictionary 0, delta): RecordBatch.length -1 (-1)"),
    "first dictionary declares one entry fewer than it holds": (
        "string deltas", "message 1 (dictionary 0): RecordBatch.length one fewer (1)"),
    # A dictionary of no entries is still checked.
    "empty dictionary whose offsets start negative": (
        "empty binary dictionary", "message 1 (dictionary 0): buffer 1 starts with int32 -150994944"),
    "empty dictionary whose offsets buffer is one byte": (
        "empty binary dictionary", "message 1 (dictionary 0): buffer 1 length 1"),
    "empty dictionary whose null count is above its length": (
        "empty binary dictionary", "message 1 (dictionary 0): field node null count above its length (1)"),
    # What no batch reaches is not judged.
    "delta with invalid UTF-8 that no batch reaches": ("unreached delta with invalid UTF-8", None),
    # The first fault in stream order is the one reported.
    "out-of-range index before a damaged delta": (
        "index out of range before a delta", "message 3 (dictionary 0, delta): field node entries one more (2)"),
}


@pytest.mark.parametrize("name", list(NAMED_CASES))
def test_named_stream_reads_as_arrow_reads_it(bench, name):
    recipe_name, label = NAMED_CASES[name]
    [recipe] = [r for r in RECIPES if r.name == recipe_name]
    streams = recipe.streams()
    node = streams[NODE_BATCHES.name]
    if label is None:
        bench.check(name, as_bytes(streams), snapshot_of(node))
    else:
        [edit] = [e for e in edits_of(node) if e.label == label]
        bench.check(f"{name}: {label}", {layout.name: edit.apply(streams[layout.name], layout)
                                         for layout in LAYOUTS}, snapshot_of(node))
    if bench.mismatches:
        pytest.fail(bench.report(), pytrace=False)


# ---- float dictionaries, bit for bit -------------------------------------------------------

FLOAT_BITS = {
    #               +0.0     -0.0     NaN      NaN, other payload  1.0      2.0
    pa.float16(): (0x0000, 0x8000, 0x7E00, 0x7E01, 0x3C00, 0x4000),
    pa.float32(): (0x00000000, 0x80000000, 0x7FC00000, 0x7FC00001, 0x3F800000, 0x40000000),
    pa.float64(): (0x0000000000000000, 0x8000000000000000, 0x7FF8000000000000,
                   0x7FF8000000000001, 0x3FF0000000000000, 0x4000000000000000),
}

# name: (first dictionary, the one replacing it), as indexes into FLOAT_BITS
FLOAT_CHANGES = {
    "signed zero": ((0, 4), (1, 4)),
    "NaN payload": ((2, 4), (3, 4)),
    "longer, its prefix differing only so": ((0, 2, 4), (1, 3, 4, 5)),
}

FLOAT_SHAPES = {
    "alone": lambda values: values,
    "in a struct": lambda values: in_struct(values),
    "in a list": lambda values: in_list([0, 1, len(values)], values),
}


@pytest.mark.parametrize("shape", list(FLOAT_SHAPES))
@pytest.mark.parametrize("change", list(FLOAT_CHANGES))
@pytest.mark.parametrize("type_", list(FLOAT_BITS), ids=str)
def test_float_dictionaries_come_back_bit_for_bit(tmp, type_, change, shape):
    # Two batches whose dictionaries differ only in the sign of a zero or
    # the payload of a NaN: the second replaces the first (written whole,
    # as Arrow's writer, which calls them equal, would not). Each batch
    # must come back with its own bits from every read of what the append
    # stored.
    patterns = FLOAT_BITS[type_]
    batches = []
    for entries in FLOAT_CHANGES[change]:
        values = dictionary(range(len(entries)), floats([patterns[i] for i in entries], type_))
        batches.append(batch(v=FLOAT_SHAPES[shape](values)))
    stream = Maker(NODE_BATCHES).spliced([batches[0]], [batches[1]]).to_bytes()
    expected = [batch_values(b) for b in batches]
    assert expected[0] != expected[1]
    assert [batch_values(b) for b in arrow_reading(stream).batches] == expected

    bundle = fresh_bundle(tmp)
    NODE.open(bundle, create=True)
    NODE.append(bundle, stream, lsn=1)
    plan = json.dumps({"op": "node_scan", "class_iri": IRI, "local_name": "S"})
    reads = {"scan": NODE.scan(bundle), "scan at snapshot": NODE.scan(bundle, 1),
             "plan": m.execute_plan(bundle, plan), "plan at snapshot": m.execute_plan(bundle, plan, 1)}
    rows = lambda values: [rows for _, _, rows in values]  # noqa: E731
    wrong = {}
    for call, streams in reads.items():
        got = [batch_values(b, ["v"]) for s in streams for b in pa.ipc.open_stream(s)]
        if got != expected:
            wrong[call] = rows(got)
    assert not wrong, f"each batch's rows: {rows(expected)}; " + "; ".join(
        f"{call} gives {got}" for call, got in wrong.items())
