"""Appending Arrow IPC streams to node and edge stores: results, ids and LSN
stamps, the manifest written, every refusal in order, and column drift
against the store's first chunk."""

import json
import os

import pyarrow as pa
import pytest

from store_support import (EDGE, IRI, KINDS, NODE, batches_of, column, edit_manifest, engine_error,
                           fresh_bundle, ipc, kind_id, kind_param, read_bytes, scan_batches,
                           segment_footer, segment_payload, snapshot_dir, write_text)

bundle = pytest.fixture(name="bundle")(fresh_bundle)
kind = pytest.fixture(name="kind", params=KINDS, ids=kind_id)(kind_param)

U64_MAX = 2 ** 64 - 1


def chunk_file(kind, bundle, number):
    return os.path.join(kind.store_dir(bundle), "chunks", f"{number:08d}.col")


# ---- results and the manifest --------------------------------------------------

def test_two_appends_then_open_and_summary(bundle, kind):
    kind.open(bundle, create=True)
    first = kind.append(bundle, ipc(kind.user_table(3)))
    assert list(first.items()) == [("path", "chunks/00000000.col"), ("row_count", 3),
                                   ("start_" + kind.id, 0), ("end_" + kind.id, 3)]
    second = kind.append(bundle, ipc(kind.user_table(2)))
    assert second == {"path": "chunks/00000001.col", "row_count": 2,
                      "start_" + kind.id: 3, "end_" + kind.id: 5}
    info = kind.open(bundle)
    assert (info[kind.counter], info["chunk_count"]) == (5, 2)
    summary = kind.summary(bundle)
    assert (summary["chunk_count"], summary["batch_count"], summary["row_count"]) == (2, 2, 5)
    user = ["src", "dst", "v"] if kind is EDGE else ["v"]
    assert summary["field_names"] == [kind.id, *user, "_created_lsn", "_deleted_lsn"]
    assert sorted(os.listdir(os.path.join(kind.store_dir(bundle), "chunks"))) == [
        "00000000.col", "00000001.col"]


def test_node_manifest_after_appends_byte_for_byte(bundle):
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(pa.table({"title": pa.array(["a", None, "c"])})), lsn=4)
    NODE.append(bundle, ipc(pa.table({"title": pa.array(["d", "e"])})), lsn=2)
    schema = ('[{"name":"nid","nullable":false,"type":"UInt64"},'
              '{"name":"title","nullable":true,"type":"Utf8"},'
              '{"name":"_created_lsn","nullable":false,"type":"UInt64"},'
              '{"name":"_deleted_lsn","nullable":true,"type":"UInt64"}]')
    expected = (
        "{\n"
        '  "class_iri": "urn:tolvane:test",\n'
        '  "local_name": "S",\n'
        f'  "schema": {json.dumps(schema)},\n'
        '  "next_nid": 5,\n'
        '  "chunks": [\n'
        "    {\n"
        '      "path": "chunks/00000000.col",\n'
        '      "row_count": 3,\n'
        '      "start_nid": 0,\n'
        '      "end_nid": 3\n'
        "    },\n"
        "    {\n"
        '      "path": "chunks/00000001.col",\n'
        '      "row_count": 2,\n'
        '      "start_nid": 3,\n'
        '      "end_nid": 5\n'
        "    }\n"
        "  ]\n"
        "}\n"
    )
    assert read_bytes(NODE.manifest_path(bundle)).decode() == expected
    assert not os.path.exists(NODE.manifest_path(bundle) + ".tmp")


def test_edge_manifest_after_an_append_byte_for_byte(bundle):
    EDGE.open(bundle, create=True)
    EDGE.append(bundle, ipc(EDGE.user_table(4)))
    expected = (
        "{\n"
        '  "property_iri": "urn:tolvane:test",\n'
        '  "local_name": "S",\n'
        '  "src_class_iri": null,\n'
        '  "dst_class_iri": null,\n'
        '  "next_eid": 4,\n'
        '  "chunks": [\n'
        "    {\n"
        '      "path": "chunks/00000000.col",\n'
        '      "row_count": 4,\n'
        '      "start_eid": 0,\n'
        '      "end_eid": 4\n'
        "    }\n"
        "  ]\n"
        "}\n"
    )
    assert read_bytes(EDGE.manifest_path(bundle)).decode() == expected


def test_schema_text_is_set_once(bundle):
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(pa.table({"t": pa.array(["a"])})))
    text = json.loads(read_bytes(NODE.manifest_path(bundle)))["schema"]
    not_null = pa.schema([pa.field("t", pa.string(), nullable=False)])
    NODE.append(bundle, ipc(pa.table({"t": pa.array(["b"])}, schema=not_null)))
    assert json.loads(read_bytes(NODE.manifest_path(bundle)))["schema"] == text
    # A manifest whose text was emptied gets it again from the next append.
    edit_manifest(NODE, bundle, schema="")
    NODE.append(bundle, ipc(pa.table({"t": pa.array(["b"])}, schema=not_null)))
    assert '{"name":"t","nullable":false,"type":"Utf8"}' in json.loads(
        read_bytes(NODE.manifest_path(bundle)))["schema"]


# ---- ids and LSN stamps ---------------------------------------------------------

def test_ids_and_lsns_across_batches_of_2_0_and_3_rows(bundle, kind):
    kind.open(bundle, create=True)
    edit_manifest(kind, bundle, **{kind.counter: 10})
    table = kind.user_table(5)
    parts = [table.slice(0, 2), pa.RecordBatch.from_pylist([], schema=table.schema), table.slice(2, 3)]
    assert [p.num_rows for p in parts] == [2, 0, 3]
    result = kind.append(bundle, ipc(*parts), lsn=77)
    assert result == {"path": "chunks/00000000.col", "row_count": 5,
                      "start_" + kind.id: 10, "end_" + kind.id: 15}
    assert kind.open(bundle)[kind.counter] == 15
    chunk = batches_of(kind.scan(bundle)[0])
    assert [b.num_rows for b in chunk] == [2, 0, 3]
    assert [b.column(kind.id).to_pylist() for b in chunk] == [[10, 11], [], [12, 13, 14]]
    assert column(chunk, "_created_lsn") == [77] * 5
    assert column(chunk, "_deleted_lsn") == [None] * 5
    assert column(chunk, "v") == [0, 1, 2, 3, 4]
    manifest = json.loads(read_bytes(kind.manifest_path(bundle)))
    assert manifest["chunks"][0] == {"path": "chunks/00000000.col", "row_count": 5,
                                     "start_" + kind.id: 10, "end_" + kind.id: 15}
    assert segment_footer(chunk_file(kind, bundle, 0))["batch_count"] == 3


def test_stored_schema_and_lsn_values(bundle, kind):
    kind.open(bundle, create=True)
    for lsn in [0, U64_MAX, 5]:
        kind.append(bundle, ipc(kind.user_table(2)), lsn=lsn)
    kind.fn("append")(bundle, IRI, "S", ipc(kind.user_table(1)))  # created_lsn left out
    batches = scan_batches(kind.scan(bundle))
    assert column(batches, "_created_lsn") == [0, 0, U64_MAX, U64_MAX, 5, 5, 0]
    schema = batches[0].schema
    user = [pa.field("src", pa.uint64()), pa.field("dst", pa.uint64())] if kind is EDGE else []
    assert schema == pa.schema([pa.field(kind.id, pa.uint64(), nullable=False), *user,
                                pa.field("v", pa.int64()),
                                pa.field("_created_lsn", pa.uint64(), nullable=False),
                                pa.field("_deleted_lsn", pa.uint64())])
    assert schema.metadata is None


def test_metadata_field_kept_schema_dropped(bundle):
    NODE.open(bundle, create=True)
    field = pa.field("t", pa.string(), metadata={"unit": "m"})
    schema = pa.schema([field], metadata={"owner": "me"})
    NODE.append(bundle, ipc(pa.table({"t": ["a"]}, schema=schema)))
    stored = batches_of(NODE.scan(bundle)[0])[0].schema
    assert stored.metadata is None
    assert stored.field("t").metadata == {b"unit": b"m"}


def test_ids_end_at_the_largest_value_and_never_wrap(bundle, kind):
    kind.open(bundle, create=True)
    edit_manifest(kind, bundle, **{kind.counter: U64_MAX - 3})
    result = kind.append(bundle, ipc(kind.user_table(3)))
    assert (result["start_" + kind.id], result["end_" + kind.id]) == (U64_MAX - 3, U64_MAX)
    before = snapshot_dir(bundle + ".tlvn")
    assert engine_error(lambda: kind.append(bundle, ipc(kind.user_table(1)))).startswith(
        "TVN-7001: record batch construction failed: ")
    assert snapshot_dir(bundle + ".tlvn") == before


def test_created_lsn_is_compared_with_nothing(bundle):
    before = read_bytes(bundle + ".tlvn/MANIFEST")
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(NODE.user_table(1)), lsn=100)
    NODE.append(bundle, ipc(NODE.user_table(1)), lsn=3)
    assert read_bytes(bundle + ".tlvn/MANIFEST") == before


def test_edge_columns_stay_where_the_caller_put_them(bundle):
    EDGE.open(bundle, create=True)
    table = pa.table({"w": [1.5, 2.5], "dst": pa.array([None, 7], pa.uint64()),
                      "src": pa.array([3, None], pa.uint64())})
    EDGE.append(bundle, ipc(table))
    batch = scan_batches(EDGE.scan(bundle))[0]
    assert batch.schema.names == ["eid", "w", "dst", "src", "_created_lsn", "_deleted_lsn"]
    assert batch.column("src").to_pylist() == [3, None]


# ---- refusals in order ----------------------------------------------------------

def stream_of(columns, rows=1, batches=None):
    """A stream whose schema is `columns` (name -> pyarrow type) and which
    holds `batches` batches of `rows` rows each (one batch by default)."""
    schema = pa.schema([pa.field(name, type_) for name, type_ in columns.items()])
    table = pa.table({name: pa.array([None] * rows, type_) if type_ != pa.uint64()
                      else pa.array(range(rows), type_) for name, type_ in columns.items()},
                     schema=schema)
    if batches == 0:
        return ipc(schema=schema)
    return ipc(*([table] * (batches or 1)), schema=schema)


def refusal_cases(kind):
    """(name, stream, message) in the order an append meets the checks: each
    stream would also fail every later check."""
    w = kind.word
    an = "an" if kind is EDGE else "a"
    u64, i64 = pa.uint64(), pa.int64()
    ends = {"src": u64, "dst": u64} if kind is EDGE else {}
    cases = [
        ("no bytes", b"", "TVN-7001: invalid Arrow IPC stream: "),
        ("garbage", b"\xff\xff\xff\xff\x10\x00\x00\x00garbage garbage",
         "TVN-7001: invalid Arrow IPC stream: "),
        ("no batches", stream_of({kind.id: u64, "_created_lsn": u64}, batches=0),
         f"{kind.code_batch}: cannot append empty {w} batch"),
        ("empty batches", stream_of({kind.id: u64, "_created_lsn": u64}, rows=0, batches=3),
         f"{kind.code_batch}: cannot append empty {w} batch"),
        ("id column", stream_of({"x": i64, kind.id: u64, "_created_lsn": u64, "_deleted_lsn": u64}),
         f"{kind.code_batch}: {w} batches must not include {an} '{kind.id}' column; "
         "it is assigned by the store"),
        ("created lsn", stream_of({"_deleted_lsn": u64, "_created_lsn": u64}),
         f"{kind.code_batch}: {w} batches must not include reserved column '_created_lsn'"),
        ("deleted lsn", stream_of({**ends, "_deleted_lsn": u64}),
         f"{kind.code_batch}: {w} batches must not include reserved column '_deleted_lsn'"),
    ]
    if kind is EDGE:
        cases += [
            ("no src", stream_of({"dst": i64}), "TVN-7021: edge batch is missing required column src"),
            ("src not u64", stream_of({"src": i64, "x": i64}),
             "TVN-7021: edge 'src' and 'dst' must be UInt64 (nid) columns"),
            ("no dst", stream_of({"src": u64, "x": i64}),
             "TVN-7021: edge batch is missing required column dst"),
            ("dst not u64", stream_of({"src": u64, "dst": pa.uint32()}),
             "TVN-7021: edge 'src' and 'dst' must be UInt64 (nid) columns"),
        ]
    return cases


@pytest.mark.parametrize("kind, stream, message", [
    pytest.param(kind, stream, message, id=f"{kind.word}-{name}")
    for kind in KINDS for name, stream, message in refusal_cases(kind)])
def test_refusals_in_order(bundle, kind, stream, message):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    before = snapshot_dir(bundle + ".tlvn")
    error = engine_error(lambda: kind.append(bundle, stream))
    assert error.startswith(message), error
    if message.endswith(": "):
        assert len(error) > len(message)  # the library's own text follows
    assert "\nHint" not in error
    assert snapshot_dir(bundle + ".tlvn") == before


@pytest.mark.parametrize("columns", [
    {"NID": pa.uint64(), "Nid": pa.int8()},
    {"_CREATED_LSN": pa.int64(), "_deleted": pa.int64(), "eid_": pa.int64(), " nid": pa.int64()},
])
def test_names_close_to_reserved_ones_are_user_columns(bundle, columns):
    NODE.open(bundle, create=True)
    assert NODE.append(bundle, stream_of(columns, rows=2))["row_count"] == 2
    assert NODE.summary(bundle)["field_names"] == ["nid", *columns, "_created_lsn", "_deleted_lsn"]


def test_edge_endpoints_may_hold_nulls_and_a_node_store_may_hold_eid(bundle):
    EDGE.open(bundle, create=True)
    table = pa.table({"src": pa.array([None, 1], pa.uint64()), "dst": pa.array([2, None], pa.uint64())})
    assert EDGE.append(bundle, ipc(table))["row_count"] == 2
    NODE.open(bundle, create=True)
    assert NODE.append(bundle, stream_of({"eid": pa.uint64()}))["row_count"] == 1


# ---- column drift -----------------------------------------------------------------

def drift_base(kind):
    """The columns of the store's first chunk."""
    ends = {"src": pa.uint64(), "dst": pa.uint64()} if kind is EDGE else {}
    return {**ends, "a": pa.int64(), 'q"\\': pa.string()}


def drift_cases(kind):
    """(name, columns, message): appends after a first chunk of drift_base."""
    ends = {"src": pa.uint64(), "dst": pa.uint64()} if kind is EDGE else {}
    e = '"src", "dst", ' if kind is EDGE else ""
    label = f"{kind.code_batch}: {kind.word} batch"
    return [
        ("order", {**ends, 'q"\\': pa.string(), "a": pa.int64()},
         f'{label} column drift: expected [{e}"a", "q\\"\\\\"], got [{e}"q\\"\\\\", "a"]'),
        ("fewer", {**ends, "a": pa.int64()},
         f'{label} column drift: expected [{e}"a", "q\\"\\\\"], got [{e}"a"]'),
        ("more", {**ends, "a": pa.int64(), 'q"\\': pa.string(), "z": pa.int8()},
         f'{label} column drift: expected [{e}"a", "q\\"\\\\"], got [{e}"a", "q\\"\\\\", "z"]'),
        ("case", {**ends, "A": pa.int64(), 'q"\\': pa.string()},
         f'{label} column drift: expected [{e}"a", "q\\"\\\\"], got [{e}"A", "q\\"\\\\"]'),
        ("first type", {**ends, "a": pa.int32(), 'q"\\': pa.binary()},
         f"{label} column a type mismatch: Int64 vs Int32"),
        ("large string", {**ends, "a": pa.int64(), 'q"\\': pa.large_string()},
         f'{label} column q"\\ type mismatch: Utf8 vs LargeUtf8'),
        ("timestamp", {**ends, "a": pa.timestamp("ms"), 'q"\\': pa.string()},
         f"{label} column a type mismatch: Int64 vs Timestamp("),
    ]


@pytest.mark.parametrize("kind, columns, message", [
    pytest.param(kind, columns, message, id=f"{kind.word}-{name}")
    for kind in KINDS for name, columns, message in drift_cases(kind)])
def test_column_drift(bundle, kind, columns, message):
    kind.open(bundle, create=True)
    kind.append(bundle, stream_of(drift_base(kind), rows=2))
    before = snapshot_dir(bundle + ".tlvn")
    error = engine_error(lambda: kind.append(bundle, stream_of(columns, rows=2)))
    assert error.startswith(message), error
    if not message.endswith("("):
        assert error == message
    assert snapshot_dir(bundle + ".tlvn") == before


def test_nullability_and_field_metadata_do_not_drift(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    table = kind.user_table(2)
    schema = pa.schema([pa.field(f.name, f.type, nullable=False, metadata={"k": "v"}) for f in table.schema],
                       metadata={"s": "1"})
    kind.append(bundle, ipc(table.cast(schema)))
    second = batches_of(kind.scan(bundle)[1])[0].schema
    assert second.field("v").nullable is False
    assert second.field("v").metadata == {b"k": b"v"}


def test_drift_of_nested_types_compares_children(bundle):
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(pa.table({"l": pa.array([[1]], pa.list_(pa.field("item", pa.int64())))})))
    other_child = pa.table({"l": pa.array([[1]], pa.list_(pa.field("element", pa.int64())))})
    assert engine_error(lambda: NODE.append(bundle, ipc(other_child))).startswith(
        "TVN-7011: node batch column l type mismatch: ")
    NODE.append(bundle, ipc(pa.table({"l": pa.array([[2, 3]], pa.list_(pa.int64()))})))


def test_drift_is_checked_against_the_first_chunk(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    kind.append(bundle, ipc(kind.user_table(2)))
    # The newest chunk does not take part: without it appends go on.
    os.remove(chunk_file(kind, bundle, 1))
    kind.append(bundle, ipc(kind.user_table(1)))
    os.remove(chunk_file(kind, bundle, 0))
    before = snapshot_dir(bundle + ".tlvn")
    assert engine_error(lambda: kind.append(bundle, ipc(kind.user_table(1)))) == (
        "TVN-9000: No such file or directory (os error 2)")
    assert snapshot_dir(bundle + ".tlvn") == before


def test_damaged_first_chunk_stops_appends(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    path = chunk_file(kind, bundle, 0)
    data = bytearray(read_bytes(path))
    data[0] ^= 0xFF
    with open(path, "wb") as f:
        f.write(data)
    assert engine_error(lambda: kind.append(bundle, ipc(kind.user_table(1)))).startswith(
        "TVN-7001: invalid column segment magic: ")


# ---- what a failed append leaves ---------------------------------------------------

def test_unreferenced_chunk_file_is_replaced(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    stray = chunk_file(kind, bundle, 1)
    write_text(stray, "left over by a failed append")
    write_text(stray + ".tmp", "x")
    result = kind.append(bundle, ipc(kind.user_table(3, start=50)))
    assert result["path"] == "chunks/00000001.col"
    assert column(batches_of(kind.scan(bundle)[1]), "v") == [50, 51, 52]
    assert segment_payload(stray) == kind.scan(bundle)[1]


def test_failed_manifest_rewrite_leaves_the_old_manifest(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    manifest = read_bytes(kind.manifest_path(bundle))
    os.mkdir(kind.manifest_path(bundle) + ".tmp")  # the rewrite cannot write its temporary file
    assert engine_error(lambda: kind.append(bundle, ipc(kind.user_table(3)))).startswith("TVN-9000: ")
    assert read_bytes(kind.manifest_path(bundle)) == manifest
    assert os.path.exists(chunk_file(kind, bundle, 1))  # written, not referenced
    os.rmdir(kind.manifest_path(bundle) + ".tmp")
    assert kind.append(bundle, ipc(kind.user_table(3)))["path"] == "chunks/00000001.col"
    assert kind.summary(bundle)["row_count"] == 5


def test_nulls_in_a_column_declared_non_nullable(bundle, kind):
    # The IPC format carries nullability as metadata only; the stamped
    # batch's construction check is what refuses such a stream.
    kind.open(bundle, create=True)
    table = kind.user_table(2)
    schema = table.schema.set(table.schema.get_field_index("v"), pa.field("v", pa.int64(), nullable=False))
    columns = [c.combine_chunks() for c in table.columns[:-1]]
    batch = pa.RecordBatch.from_arrays([*columns, pa.array([1, None], pa.int64())], schema=schema)
    before = snapshot_dir(bundle + ".tlvn")
    assert engine_error(lambda: kind.append(bundle, ipc(batch))) == (
        "TVN-7001: record batch construction failed: "
        "Invalid: Column 'v' is declared as non-nullable but contains null values")
    assert snapshot_dir(bundle + ".tlvn") == before
