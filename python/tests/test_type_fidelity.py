"""Arrow types as IPC streams record them: the drift check of an append and
the schema texts compare and show what the streams say, not how Arrow C++
models the types in memory (extension types, dictionary ordering, the
names of a map's children)."""

import json
import os
import struct

import pyarrow as pa
import pytest

import _tolvanedb_native as m
from query_support import NodeStore, column, result_batches
from store_support import NODE, engine_error, ipc, segment_footer

FSB16 = pa.array([b"0123456789abcdef", None], pa.binary(16))
UUID = pa.ExtensionArray.from_storage(pa.uuid(), FSB16)
TEXT = pa.array(['{"a": 1}', None], pa.utf8())
JSON = pa.ExtensionArray.from_storage(pa.json_(), TEXT)
DICT = pa.array(["x", "y"]).dictionary_encode()
ORDERED_DICT = pa.DictionaryArray.from_arrays(DICT.indices, DICT.dictionary, ordered=True)
MAP = pa.array([[("a", 1)], []], pa.map_(pa.utf8(), pa.int64()))
RENAMED_MAP = pa.MapArray.from_arrays(
    MAP.offsets, MAP.keys, MAP.items,
    type=pa.map_(pa.field("k", pa.utf8(), False), pa.field("v", pa.int64())))
LIST = pa.array([[1], [2, 3]], pa.list_(pa.int64()))
RENAMED_LIST = LIST.cast(pa.list_(pa.field("element", pa.int64())))


def struct_of(child, values=pa.array([1, 2], pa.int64())):
    return pa.StructArray.from_arrays([values], fields=[child])


def manifest_types(store):
    """The type texts of the store manifest's schema text, by column."""
    path = os.path.join(os.path.dirname(os.path.dirname(store.chunk_path(0))), "_manifest.json")
    with open(path, encoding="utf-8") as f:
        return {c["name"]: c["type"] for c in json.loads(json.load(f)["schema"])}


UUID_STRUCT = pa.StructArray.from_arrays([UUID], fields=[pa.field("id", pa.uuid())])
FSB_STRUCT = pa.StructArray.from_arrays([FSB16], fields=[pa.field("id", pa.binary(16))])

STRUCT_TEXT = 'Struct([Field { name: "a", data_type: Int64%s }])'
UUID_ENTRIES = '"ARROW:extension:name": "arrow.uuid", "ARROW:extension:metadata": ""'

# first column, second column, and the message of a refused append (None:
# the append succeeds).
DRIFT_CASES = {
    "uuid after fixed_size_binary(16)": (FSB16, UUID, None),
    "fixed_size_binary(16) after uuid": (UUID, FSB16, None),
    "json after utf8": (TEXT, JSON, None),
    "utf8 after json": (JSON, TEXT, None),
    "ordered after unordered dictionary": (DICT, ORDERED_DICT, None),
    "unordered after ordered dictionary": (ORDERED_DICT, DICT, None),
    "map children renamed": (
        MAP, RENAMED_MAP,
        'Map(Field { name: "entries", data_type: Struct([Field { name: "key", data_type: Utf8 }, '
        'Field { name: "value", data_type: Int64, nullable: true }]) }, false) vs '
        'Map(Field { name: "entries", data_type: Struct([Field { name: "k", data_type: Utf8 }, '
        'Field { name: "v", data_type: Int64, nullable: true }]) }, false)'),
    "list item renamed": (
        LIST, RENAMED_LIST,
        'List(Field { data_type: Int64, nullable: true }) vs '
        'List(Field { name: "element", data_type: Int64, nullable: true })'),
    "struct child nullability": (
        struct_of(pa.field("a", pa.int64())), struct_of(pa.field("a", pa.int64(), False)),
        STRUCT_TEXT % ", nullable: true" + " vs " + STRUCT_TEXT % ""),
    "struct child metadata": (
        struct_of(pa.field("a", pa.int64())),
        struct_of(pa.field("a", pa.int64(), metadata={"unit": "m"})),
        STRUCT_TEXT % ", nullable: true" + " vs " +
        STRUCT_TEXT % ', nullable: true, metadata: {"unit": "m"}'),
    "struct child uuid after fixed_size_binary(16)": (
        FSB_STRUCT, UUID_STRUCT,
        'Struct([Field { name: "id", data_type: FixedSizeBinary(16), nullable: true }]) vs '
        'Struct([Field { name: "id", data_type: FixedSizeBinary(16), nullable: true, '
        'metadata: {' + UUID_ENTRIES + '} }])'),
    "time zone added": (
        pa.array([1, 2], pa.timestamp("ms")), pa.array([1, 2], pa.timestamp("ms", "UTC")),
        'Timestamp(Millisecond, None) vs Timestamp(Millisecond, Some("UTC"))'),
    "real type change": (
        pa.array([1, 2], pa.int64()), pa.array([1, 2], pa.int32()), "Int64 vs Int32"),
}


@pytest.mark.parametrize("first, second, mismatch", DRIFT_CASES.values(), ids=DRIFT_CASES)
def test_drift_compares_types_as_streams_record_them(tmp, first, second, mismatch):
    bundle = os.path.join(tmp, "b")
    m.create_bundle(bundle)
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(pa.table({"c": first})))
    again = ipc(pa.table({"c": second}))
    if mismatch is None:
        assert NODE.append(bundle, again)["row_count"] == 2
    else:
        assert engine_error(lambda: NODE.append(bundle, again)) == (
            "TVN-7011: node batch column c type mismatch: " + mismatch)


@pytest.mark.parametrize("first, second", [(FSB16, UUID), (DICT, ORDERED_DICT),
                                           (FSB_STRUCT, FSB_STRUCT)])
def test_chunks_recorded_alike_are_read_as_one_result(tmp, first, second):
    store = NodeStore(tmp)
    store.append(pa.record_batch([first], names=["c"]))
    store.append(pa.record_batch([second], names=["c"]))
    batches = store.run(store.scan_plan())
    assert [b.schema.field("c").type for b in batches] == [first.type, first.type]
    assert column(batches, "c") == first.to_pylist() * 2


def test_map_children_keep_their_recorded_names(tmp):
    # pyarrow's reader renames map children on reading, so the names are
    # looked for in the texts and as flatbuffer strings in the bytes.
    store = NodeStore(tmp)
    store.append(pa.record_batch([RENAMED_MAP], names=["c"]))
    store.append(pa.record_batch([RENAMED_MAP], names=["c"]))
    assert ('Struct([Field { name: "k", data_type: Utf8 }, '
            'Field { name: "v", data_type: Int64, nullable: true }])') in manifest_types(store)["c"]
    [result] = m.execute_plan(store.bundle, json.dumps(store.scan_plan()))
    for name in (b"k", b"v"):
        assert struct.pack("<I", 1) + name + b"\0" in result
    assert len(result_batches([result])) == 2


EXTENSION_TEXTS = {
    "uuid": (
        pa.table({"u": UUID}),
        'Field { name: "u", data_type: FixedSizeBinary(16), nullable: true, '
        'metadata: {' + UUID_ENTRIES + '} }'),
    "json inside a list": (
        pa.table({"l": pa.ListArray.from_arrays([0, 2], JSON)}),
        'Field { name: "l", data_type: List(Field { data_type: Utf8, nullable: true, '
        'metadata: {"ARROW:extension:name": "arrow.json", "ARROW:extension:metadata": ""} }), '
        'nullable: true }'),
    "unknown extension name": (
        pa.table({"x": FSB16}).cast(pa.schema([pa.field("x", pa.binary(16), metadata={
            "ARROW:extension:name": "example.point",
            "ARROW:extension:metadata": "v1"})])),
        'Field { name: "x", data_type: FixedSizeBinary(16), nullable: true, '
        'metadata: {"ARROW:extension:name": "example.point", '
        '"ARROW:extension:metadata": "v1"} }'),
}


@pytest.mark.parametrize("table, field_text", EXTENSION_TEXTS.values(), ids=EXTENSION_TEXTS)
def test_schema_text_shows_extension_entries(tmp, table, field_text):
    path = os.path.join(tmp, "seg.col")
    info = m.write_column_segment_from_ipc(path, ipc(table), "none")
    assert info["schema"] == "Schema { fields: [" + field_text + "], metadata: {} }"


def test_store_texts_show_extension_entries(tmp):
    store = NodeStore(tmp)
    store.append(pa.record_batch([UUID, UUID_STRUCT], names=["u", "s"]))
    footer = segment_footer(store.chunk_path(0))["schema"]
    assert ('Field { name: "u", data_type: FixedSizeBinary(16), nullable: true, '
            'metadata: {' + UUID_ENTRIES + '} }') in footer
    types = manifest_types(store)
    assert types["u"] == "FixedSizeBinary(16)"
    assert types["s"] == ('Struct([Field { name: "id", data_type: FixedSizeBinary(16), '
                          'nullable: true, metadata: {' + UUID_ENTRIES + '} }])')
