"""Opening, creating and listing node and edge stores, their manifests on
disk, and the argument rules of the ten store functions."""

import json
import os

import pyarrow as pa
import pytest

import _tolvanedb_native as m
from store_support import (EDGE, IRI, KINDS, NODE, edit_manifest, engine_error, fresh_bundle, ipc, kind_id,
                           kind_param, read_bytes, snapshot_dir, write_text)

bundle = pytest.fixture(name="bundle")(fresh_bundle)
kind = pytest.fixture(name="kind", params=KINDS, ids=kind_id)(kind_param)

FRESH_NODE_MANIFEST = (
    "{\n"
    '  "class_iri": "urn:tolvane:test",\n'
    '  "local_name": "S",\n'
    '  "schema": "",\n'
    '  "next_nid": 0,\n'
    '  "chunks": []\n'
    "}\n"
)
FRESH_EDGE_MANIFEST = (
    "{\n"
    '  "property_iri": "urn:tolvane:test",\n'
    '  "local_name": "S",\n'
    '  "src_class_iri": null,\n'
    '  "dst_class_iri": null,\n'
    '  "next_eid": 0,\n'
    '  "chunks": []\n'
    "}\n"
)


# ---- open and create -------------------------------------------------------

def test_create_writes_the_fresh_manifest_byte_for_byte(bundle, kind):
    info = kind.open(bundle, create=True)
    assert list(info.items()) == [
        ("path", kind.store_dir(bundle)), (kind.iri_key, IRI), ("local_name", "S"),
        (kind.counter, 0), ("chunk_count", 0)]
    expected = FRESH_NODE_MANIFEST if kind is NODE else FRESH_EDGE_MANIFEST
    assert read_bytes(kind.manifest_path(bundle)) == expected.encode()
    assert sorted(os.listdir(kind.store_dir(bundle))) == ["_manifest.json", "chunks"]
    assert os.listdir(os.path.join(kind.store_dir(bundle), "chunks")) == []


def test_manifest_text_escapes_and_keeps_unicode(bundle):
    iri = 'urn:"q"\\b/\u00e9\u4e2d\x01\x1f\t\n\r\x08\x0c'
    NODE.open(bundle, create=True, iri=iri)
    line = read_bytes(NODE.manifest_path(bundle)).decode("utf-8").split("\n")[1]
    assert line == ('  "class_iri": "urn:\\"q\\"\\\\b/\u00e9\u4e2d\\u0001\\u001f'
                    '\\t\\n\\r\\b\\f",')
    assert NODE.open(bundle, iri=iri)["class_iri"] == iri


def test_missing_store_without_create(bundle, kind):
    message = engine_error(lambda: kind.open(bundle))
    assert message == (f"{kind.code_missing}: {kind.word} store not found for {kind.iri_word} {IRI}\n"
                       f"Hint: pass create=True to initialise a fresh {kind.word} store")
    for call in [lambda: kind.summary(bundle), lambda: kind.scan(bundle), lambda: kind.scan(bundle, 3),
                 lambda: kind.append(bundle, ipc(kind.user_table(1)))]:
        assert engine_error(call) == message
    assert os.listdir(os.path.join(bundle + ".tlvn", kind.parent)) == []


def test_create_on_an_existing_store_changes_nothing(bundle, kind):
    first = kind.open(bundle, create=True)
    assert kind.open(bundle, create=True) == first
    # A manifest without the final line feed and with members no record
    # defines is read, and left exactly as it was.
    text = read_bytes(kind.manifest_path(bundle)).decode().rstrip("\n")
    text = text[:-1] + ',\n  "extra": {"any": [1, null]}\n}'
    write_text(kind.manifest_path(bundle), text)
    assert kind.open(bundle, create=True) == first
    assert read_bytes(kind.manifest_path(bundle)).decode() == text


def test_iri_mismatch(bundle, kind):
    kind.open(bundle, create=True)
    expected = (f"{kind.code_mismatch}: {kind.word} store S {kind.iri_word} mismatch: "
                f"expected urn:other, found {IRI}")
    before = snapshot_dir(bundle + ".tlvn")
    for call in [lambda: kind.open(bundle, iri="urn:other"),
                 lambda: kind.open(bundle, create=True, iri="urn:other"),
                 lambda: kind.summary(bundle, iri="urn:other"),
                 lambda: kind.scan(bundle, 1, iri="urn:other"),
                 # The store is opened before the stream is looked at.
                 lambda: kind.append(bundle, b"not arrow", iri="urn:other")]:
        assert engine_error(call) == expected
    assert snapshot_dir(bundle + ".tlvn") == before


VALID_NAMES = ["_", "a-", "Ab_9-x", "_Z9-_q", "x" * 200]
INVALID_NAMES = ["", "9a", "-a", "a b", "a.b", "a/b", "..", "\u00e9t\u00e9", "a\\b", "ab\n"]


@pytest.mark.parametrize("name", VALID_NAMES)
def test_valid_local_names(bundle, kind, name):
    info = kind.open(bundle, name=name, create=True)
    assert info["local_name"] == name
    assert info["path"] == os.path.join(bundle + ".tlvn", kind.parent, name)


@pytest.mark.parametrize("name", INVALID_NAMES)
def test_invalid_local_names_create_nothing(bundle, kind, name):
    before = snapshot_dir(bundle + ".tlvn")
    expected = (f"{kind.code_name}: invalid {kind.iri_word} local name: {name}\n"
                "Hint: local names must match [A-Za-z_][A-Za-z0-9_-]*")
    for call in [lambda: kind.open(bundle, name=name, create=True),
                 lambda: kind.summary(bundle, name=name),
                 lambda: kind.scan(bundle, name=name),
                 lambda: kind.append(bundle, b"", name=name)]:
        assert engine_error(call) == expected
    assert snapshot_dir(bundle + ".tlvn") == before


def test_local_name_is_taken_from_the_manifest(bundle, kind):
    kind.open(bundle, create=True)
    edit_manifest(kind, bundle, local_name="elsewhere")
    info = kind.open(bundle)
    assert info["local_name"] == "elsewhere"
    assert info["path"] == kind.store_dir(bundle)


# ---- reading manifests -------------------------------------------------------

def test_manifest_forms_that_open(bundle):
    NODE.open(bundle, create=True)
    EDGE.open(bundle, create=True)
    cases = [
        (NODE, '["urn:tolvane:test", "S", "", 4, []]', 4),
        (NODE, '["urn:tolvane:test", "S", ""]', 0),
        (NODE, '{"chunks": [], "schema": "", "local_name": "S", "class_iri": "urn:tolvane:test"}', 0),
        (EDGE, '{"property_iri": "urn:tolvane:test", "local_name": "S", "next_eid": 9}', 9),
        (EDGE, '["urn:tolvane:test", "S", null, "urn:d"]', 0),
    ]
    for kind_, text, counter in cases:
        write_text(kind_.manifest_path(bundle), text)
        assert kind_.open(bundle)[kind_.counter] == counter, text


@pytest.mark.parametrize("text, message", [
    ('{"class_iri": "urn:tolvane:test", "local_name": "S"}', "missing field `schema`"),
    ('{"class_iri": "urn:tolvane:test", "local_name": "S", "schema": "", "schema": ""}',
     "duplicate field `schema`"),
    ('{"class_iri": "urn:tolvane:test", "local_name": "S", "schema": "", "chunks": null}',
     "invalid type: null, expected a sequence"),
    ('{"class_iri": "urn:tolvane:test", "local_name": "S", "schema": "", "next_nid": -1}',
     "invalid value: integer `-1`, expected u64"),
    ('{"class_iri": "urn:tolvane:test", "local_name": "S", "schema": "", '
     '"chunks": [{"path": "a", "row_count": 1, "start_nid": 0}]}', "missing field `end_nid`"),
    ('["urn:tolvane:test", "S", "", 0, [], 1]', "trailing characters"),
    ('{"class_iri": "urn:tolvane:test", "local_name": "S", "schema": ""} x', "trailing characters"),
])
def test_manifests_that_fail_to_open(bundle, text, message):
    NODE.open(bundle, create=True)
    write_text(NODE.manifest_path(bundle), text)
    for create in [False, True]:
        error = engine_error(lambda: NODE.open(bundle, create=create))
        assert error.startswith("TVN-9000: " + message), error
    assert read_bytes(NODE.manifest_path(bundle)).decode() == text


def test_manifest_that_is_not_utf8(bundle, kind):
    kind.open(bundle, create=True)
    with open(kind.manifest_path(bundle), "wb") as f:
        f.write(b'{"x": "\xff"}')
    assert engine_error(lambda: kind.open(bundle)) == "TVN-9000: stream did not contain valid UTF-8"


def test_edge_manifest_without_classes_is_rewritten_with_nulls(bundle):
    EDGE.open(bundle, create=True)
    write_text(EDGE.manifest_path(bundle),
               '{"property_iri": "urn:tolvane:test", "local_name": "S", "extra": 1}')
    EDGE.append(bundle, ipc(EDGE.user_table(2)))
    manifest = json.loads(read_bytes(EDGE.manifest_path(bundle)))
    assert list(manifest) == ["property_iri", "local_name", "src_class_iri", "dst_class_iri",
                              "next_eid", "chunks"]
    assert manifest["src_class_iri"] is None and manifest["dst_class_iri"] is None


def test_edge_classes_read_from_disk_are_carried_through_appends(bundle):
    EDGE.open(bundle, create=True)
    edit_manifest(EDGE, bundle, src_class_iri="urn:s", dst_class_iri="urn:d")
    EDGE.append(bundle, ipc(EDGE.user_table(2)))
    manifest = json.loads(read_bytes(EDGE.manifest_path(bundle)))
    assert (manifest["src_class_iri"], manifest["dst_class_iri"]) == ("urn:s", "urn:d")


def test_directory_in_place_of_the_manifest(bundle, kind):
    os.makedirs(os.path.join(kind.manifest_path(bundle)))
    assert engine_error(lambda: kind.open(bundle)).startswith(kind.code_missing + ": ")
    assert engine_error(lambda: kind.open(bundle, create=True)).startswith("TVN-9000: ")
    assert os.path.exists(kind.manifest_path(bundle) + ".tmp")


# ---- chunk paths read from a manifest -------------------------------------------

@pytest.mark.parametrize("path", ["../escape.col", "chunks/../../escape.col", "/etc/passwd", "..", ""])
def test_chunk_paths_that_leave_the_store_are_refused(bundle, kind, path):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    manifest = json.loads(read_bytes(kind.manifest_path(bundle)))
    manifest["chunks"][0]["path"] = path
    write_text(kind.manifest_path(bundle), json.dumps(manifest))
    # A real segment where the escaping path points, so only the refusal
    # can stop the read.
    os.replace(os.path.join(kind.store_dir(bundle), "chunks", "00000000.col"),
               os.path.join(bundle + ".tlvn", kind.parent, "escape.col"))
    expected = f"TVN-7001: chunk path leaves its store directory: {path}"
    before = snapshot_dir(bundle + ".tlvn")
    for call in [lambda: kind.scan(bundle), lambda: kind.scan(bundle, 5), lambda: kind.summary(bundle),
                 lambda: kind.append(bundle, ipc(kind.user_table(1)))]:
        assert engine_error(call) == expected
    assert snapshot_dir(bundle + ".tlvn") == before


def test_chunk_paths_in_subdirectories_are_joined(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(2)))
    store = kind.store_dir(bundle)
    os.makedirs(os.path.join(store, "chunks", "old"))
    os.replace(os.path.join(store, "chunks", "00000000.col"), os.path.join(store, "chunks", "old", "x.col"))
    manifest = json.loads(read_bytes(kind.manifest_path(bundle)))
    manifest["chunks"][0]["path"] = "chunks/./old/x.col"
    write_text(kind.manifest_path(bundle), json.dumps(manifest))
    assert kind.summary(bundle)["row_count"] == 2


# ---- listing -------------------------------------------------------------------

def test_listing(bundle, kind):
    assert kind.fn("list")(bundle) == []
    parent = os.path.join(bundle + ".tlvn", kind.parent)
    for name in ["b", "_x", "Zed", "a", "9-not-a-name", "\u00e9"]:
        os.mkdir(os.path.join(parent, name))
    kind.open(bundle, name="made", create=True)
    write_text(os.path.join(parent, "file"), "")
    os.symlink(os.path.join(parent, "a"), os.path.join(parent, "link"))
    assert kind.fn("list")(bundle) == ["9-not-a-name", "Zed", "_x", "a", "b", "made", "\u00e9"]
    assert kind.fn("list")(bundle_path=bundle + ".tlvn") == kind.fn("list")(bundle)
    other = EDGE if kind is NODE else NODE
    assert other.fn("list")(bundle) == []


# ---- bundles ---------------------------------------------------------------------

def store_calls(kind, bundle, name="S"):
    stream = ipc(kind.user_table(1))
    return [lambda: kind.open(bundle, name=name, create=True), lambda: kind.fn("list")(bundle),
            lambda: kind.summary(bundle, name=name), lambda: kind.scan(bundle, name=name),
            lambda: kind.append(bundle, stream, name=name)]


def test_every_function_opens_the_bundle_first(tmp, kind):
    missing = os.path.join(tmp, "none")
    for call in store_calls(kind, missing, name="bad name"):
        assert engine_error(call) == f"TVN-9003: bundle directory not found: {missing}.tlvn"
    os.mkdir(os.path.join(tmp, "bare.tlvn"))
    for call in store_calls(kind, os.path.join(tmp, "bare"), name="bad name"):
        assert engine_error(call).startswith("TVN-9004: ")
    assert os.listdir(tmp) == ["bare.tlvn"]
    assert os.listdir(os.path.join(tmp, "bare.tlvn")) == []


def test_bundle_extension_rule(bundle, kind):
    for path in [bundle, bundle + ".tlvn", bundle + ".db"]:
        assert kind.open(path, create=True)["path"] == kind.store_dir(bundle)


# ---- arguments -------------------------------------------------------------------

SIGNATURES = {
    "open_node_store": "(bundle_path, class_iri, local_name, create=False)",
    "open_edge_store": "(bundle_path, property_iri, local_name, create=False)",
    "list_node_stores": "(bundle_path)",
    "list_edge_stores": "(bundle_path)",
    "scan_node_store_summary": "(bundle_path, class_iri, local_name)",
    "scan_edge_store_summary": "(bundle_path, property_iri, local_name)",
    "scan_node_store": "(bundle_path, class_iri, local_name, snapshot_lsn=None)",
    "scan_edge_store": "(bundle_path, property_iri, local_name, snapshot_lsn=None)",
    "append_node_batch": "(bundle_path, class_iri, local_name, ipc_stream, created_lsn=0)",
    "append_edge_batch": "(bundle_path, property_iri, local_name, ipc_stream, created_lsn=0)",
}


def test_functions_are_registered_in_order_with_their_signatures():
    names = list(SIGNATURES)
    start = m.__all__.index(names[0])
    assert m.__all__[start:start + len(names)] == names
    for name, signature in SIGNATURES.items():
        function = getattr(m, name)
        assert function.__text_signature__ == signature
        assert function.__doc__ is None
        assert function.__module__ == "_tolvanedb_native"


class Text(str):
    pass


class Blob(bytes):
    pass


class Index:
    def __index__(self):
        return 4


def test_every_argument_by_keyword_and_subclasses(bundle, kind):
    iri_key = kind.iri_key
    info = kind.fn("open")(local_name=Text("S"), create=True, bundle_path=Text(bundle),
                           **{iri_key: Text(IRI)})
    assert info["local_name"] == "S" and type(info["local_name"]) is str
    result = kind.fn("append")(ipc_stream=Blob(ipc(kind.user_table(2))), created_lsn=Index(),
                               bundle_path=bundle, local_name="S", **{iri_key: IRI})
    assert result["row_count"] == 2
    assert kind.fn("summary")(bundle_path=bundle, local_name="S", **{iri_key: IRI})["row_count"] == 2
    scanned = kind.fn("scan")(bundle_path=bundle, local_name="S", snapshot_lsn=Index(), **{iri_key: IRI})
    assert len(scanned) == 1
    assert kind.fn("list")(bundle_path=bundle) == ["S"]


def test_none_snapshot_is_no_snapshot(bundle, kind):
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(3)), lsn=10)
    plain = kind.fn("scan")(bundle, IRI, "S")
    assert kind.fn("scan")(bundle, IRI, "S", None) == plain
    assert kind.fn("scan")(bundle, IRI, "S", snapshot_lsn=None) == plain
    assert [b.num_rows for b in pa.ipc.open_stream(kind.scan(bundle, 0)[0])] == [0]


def argument_cases(kind):
    """(name, call, exception type, message) for the argument refusals of the five
    functions of one kind, all on a path that does not exist: arguments are
    checked before any file is touched."""
    w = kind.word
    fn = kind.fn
    stream = ipc(kind.user_table(1))
    no = "/nonexistent/bundle"
    cant = "argument '{}': '{}' object cannot be converted to '{}'"
    return [
        ("open create None", lambda: fn("open")(no, IRI, "S", None),
         TypeError, cant.format("create", "NoneType", "PyBool")),
        ("open create 1", lambda: fn("open")(no, IRI, "S", 1),
         TypeError, cant.format("create", "int", "PyBool")),
        ("open create=0", lambda: fn("open")(no, IRI, "S", create=0),
         TypeError, cant.format("create", "int", "PyBool")),
        ("open bytes path", lambda: fn("open")(b"x", IRI, "S"),
         TypeError, cant.format("bundle_path", "bytes", "PyString")),
        ("list None", lambda: fn("list")(None),
         TypeError, cant.format("bundle_path", "NoneType", "PyString")),
        ("list no path", lambda: fn("list")(), TypeError,
         f"list_{w}_stores() missing 1 required positional argument: 'bundle_path'"),
        ("list two paths", lambda: fn("list")(no, no), TypeError,
         f"list_{w}_stores() takes 1 positional arguments but 2 were given"),
        ("summary None iri", lambda: fn("summary")(no, None, "S"),
         TypeError, cant.format(kind.iri_key, "NoneType", "PyString")),
        ("summary int name", lambda: fn("summary")(no, IRI, 7),
         TypeError, cant.format("local_name", "int", "PyString")),
        ("summary snapshot", lambda: fn("summary")(no, IRI, "S", snapshot_lsn=1), TypeError,
         f"scan_{w}_store_summary() got an unexpected keyword argument 'snapshot_lsn'"),
        ("scan negative snapshot", lambda: fn("scan")(no, IRI, "S", -1),
         OverflowError, "can't convert negative int to unsigned"),
        ("scan snapshot 2**64", lambda: fn("scan")(no, IRI, "S", 2 ** 64), OverflowError, None),
        ("scan float snapshot", lambda: fn("scan")(no, IRI, "S", 1.0), TypeError,
         "argument 'snapshot_lsn': 'float' object cannot be interpreted as an integer"),
        ("scan five arguments", lambda: fn("scan")(no, IRI, "S", 1, 2), TypeError,
         f"scan_{w}_store() takes from 3 to 4 positional arguments but 5 were given"),
        ("scan path twice", lambda: fn("scan")(no, IRI, "S", bundle_path=no), TypeError,
         f"scan_{w}_store() got multiple values for argument 'bundle_path'"),
        ("append bytearray", lambda: fn("append")(no, IRI, "S", bytearray(stream)), TypeError,
         cant.format("ipc_stream", "bytearray", "PyBytes")),
        ("append memoryview", lambda: fn("append")(no, IRI, "S", memoryview(stream)), TypeError,
         cant.format("ipc_stream", "memoryview", "PyBytes")),
        ("append None stream", lambda: fn("append")(no, IRI, "S", None), TypeError,
         cant.format("ipc_stream", "NoneType", "PyBytes")),
        ("append None lsn", lambda: fn("append")(no, IRI, "S", stream, None), TypeError,
         "argument 'created_lsn': 'NoneType' object cannot be interpreted as an integer"),
        ("append negative lsn", lambda: fn("append")(no, IRI, "S", stream, -1), OverflowError,
         "can't convert negative int to unsigned"),
        ("append lsn 2**64", lambda: fn("append")(no, IRI, "S", stream, 2 ** 64), OverflowError, None),
        ("append three missing", lambda: fn("append")(no), TypeError,
         f"append_{w}_batch() missing 3 required positional arguments: "
         f"'{kind.iri_key}', 'local_name', and 'ipc_stream'"),
        ("append two missing", lambda: fn("append")(no, IRI), TypeError,
         f"append_{w}_batch() missing 2 required positional arguments: 'local_name' and 'ipc_stream'"),
        ("open five arguments", lambda: fn("open")(no, IRI, "S", False, 1), TypeError,
         f"open_{w}_store() takes from 3 to 4 positional arguments but 5 were given"),
        ("open surrogate name", lambda: fn("open")(no, IRI, "\udc80"), UnicodeEncodeError, None),
    ]


@pytest.mark.parametrize("call, error_type, message", [
    pytest.param(call, error_type, message, id=f"{kind.word}-{name}")
    for kind in KINDS for name, call, error_type, message in argument_cases(kind)])
def test_argument_refusals(call, error_type, message):
    with pytest.raises(error_type) as info:
        call()
    assert type(info.value) is error_type
    if message is not None:
        assert str(info.value) == message
    assert not os.path.exists("/nonexistent")


def test_dict_results_are_fresh_objects(bundle, kind):
    a = kind.open(bundle, create=True)
    b = kind.open(bundle)
    assert a == b and a is not b
    a["chunk_count"] = 99
    assert kind.open(bundle)["chunk_count"] == 0
    summary = kind.summary(bundle)
    assert summary == {"chunk_count": 0, "batch_count": 0, "row_count": 0, "field_names": []}
    assert list(summary) == ["chunk_count", "batch_count", "row_count", "field_names"]
    assert kind.scan(bundle) == [] and kind.scan(bundle, 0) == []
