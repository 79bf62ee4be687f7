"""The README checked against the installed module.

Its Python examples are read from README.md at test time and run as
written, each in a fresh interpreter in which pandas cannot be imported:
the README's install routes install pyarrow but not pandas. Each example's
output must be the block the README shows after it under "It prints:".

Rows of its Errors table are read the same way: each case below names the
words or the quoted message by which the row makes a claim, and runs the
call the claim is about."""

import json
import os
import pathlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import _tolvanedb_native as m
from c_shims import compile_shim
from concurrency_support import child_environment
from graph_files import csr_file, write
from store_support import (EDGE, IRI, KINDS, NODE, column, engine_error, fresh_bundle, ipc,
                           kind_id, scan_batches, write_text)
from test_concurrent_replacement import NOBODY, WRITES, shared_dir  # noqa: F401
from test_stream_cost import messages

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# The sections whose example runs on its own.
EXAMPLE_SECTIONS = ["From pyarrow and back", "Plans"]

# Runs the file named by argv[1] as __main__ after making every import of
# pandas fail as it does where pandas is not installed.
WITHOUT_PANDAS = """
import sys

class NoPandas:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "pandas":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, NoPandas())
for name in [n for n in sys.modules if n.partition(".")[0] == "pandas"]:
    del sys.modules[name]
path = sys.argv[1]
sys.argv = sys.argv[1:]
with open(path, encoding="utf-8") as source:
    code = compile(source.read(), path, "exec")
exec(code, {"__name__": "__main__"})
"""


def readme_section(title):
    """The text of the README section `## title`, up to the next heading."""
    text = README.read_text(encoding="utf-8")
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert match, f"README has no section {title!r}"
    return match.group(1)


def fenced_block(section, language, after=""):
    """The first ```language block of `section` that follows `after`."""
    start = section.index(after) if after else 0
    match = re.search(rf"^```{language}\n(.*?)^```$", section[start:], re.M | re.S)
    assert match, f"no {language} block after {after!r}"
    return match.group(1)


def run_without_pandas(tmp_path, code):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # The examples make their bundles with tempfile.mkdtemp: keep them here.
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-c", WITHOUT_PANDAS, str(script)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=120)


def test_pandas_cannot_be_imported_where_the_examples_run(tmp_path):
    result = run_without_pandas(tmp_path, "import pandas\n")
    assert result.returncode != 0
    assert "ModuleNotFoundError: No module named 'pandas'" in result.stderr


@pytest.mark.parametrize("title", EXAMPLE_SECTIONS)
def test_readme_example_prints_what_the_readme_shows(tmp_path, title):
    section = readme_section(title)
    code = fenced_block(section, "python")
    expected = fenced_block(section, "text", after="It prints:")
    result = run_without_pandas(tmp_path, code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected


# ---- the Errors table ----------------------------------------------------------

def error_row(code):
    """The "what it means" cell of the Errors table row whose code cell names
    `code` (a row may name two codes: `TVN-7011 / TVN-7021`)."""
    for line in readme_section("Errors").splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("| ") and code in cells[0].split(" / "):
            return cells[1]
    raise AssertionError(f"the Errors table has no row for {code}")


def quoted(text):
    """The `code spans` of a README text."""
    return re.findall(r"`([^`]+)`", text)


def test_error_row_reads_one_row_by_either_of_its_codes():
    assert error_row("TVN-7011") == error_row("TVN-7021")
    assert error_row("TVN-7011").startswith("the appended batch was refused")
    with pytest.raises(AssertionError, match="no row for TVN-1234"):
        error_row("TVN-1234")


# ---- TVN-7011 / TVN-7021: the columns the store assigns ---------------------------

bundle = pytest.fixture(name="bundle")(fresh_bundle)

# (store kind, column, the row's words for the case, the refusal's text, or
# None where the column is the batch's own). Each store assigns its own id
# and the two LSN columns; the other kind's id is a name like any other.
ASSIGNED_COLUMNS = [
    (NODE, "nid", "`nid` in a node batch",
     "node batches must not include a 'nid' column; it is assigned by the store"),
    (EDGE, "eid", "`eid` in an edge batch",
     "edge batches must not include an 'eid' column; it is assigned by the store"),
    (NODE, "_created_lsn", "`_created_lsn` or `_deleted_lsn` in either",
     "node batches must not include reserved column '_created_lsn'"),
    (NODE, "_deleted_lsn", "`_created_lsn` or `_deleted_lsn` in either",
     "node batches must not include reserved column '_deleted_lsn'"),
    (EDGE, "_created_lsn", "`_created_lsn` or `_deleted_lsn` in either",
     "edge batches must not include reserved column '_created_lsn'"),
    (EDGE, "_deleted_lsn", "`_created_lsn` or `_deleted_lsn` in either",
     "edge batches must not include reserved column '_deleted_lsn'"),
    (EDGE, "nid", "An edge batch may hold a column of its own named `nid`", None),
    (NODE, "eid", "a node batch one named `eid`", None),
]


@pytest.mark.parametrize("kind, name, says, refusal", ASSIGNED_COLUMNS,
                         ids=[f"{kind.word}-{name}" for kind, name, *_ in ASSIGNED_COLUMNS])
def test_the_store_refuses_the_columns_it_assigns_and_only_those(bundle, kind, name, says,
                                                                  refusal):
    assert says in error_row(kind.code_batch)
    kind.open(bundle, create=True)
    stream = ipc(kind.user_table(2, **{name: pa.array([70, 71], pa.uint64())}))
    if refusal is not None:
        assert engine_error(lambda: kind.append(bundle, stream)) == f"{kind.code_batch}: {refusal}"
        assert kind.summary(bundle)["chunk_count"] == 0
    else:
        assert kind.append(bundle, stream)["row_count"] == 2
        batches = scan_batches(kind.scan(bundle))
        # The column comes back as given, beside the id the store assigned.
        assert column(batches, name) == [70, 71]
        assert column(batches, kind.id) == [0, 1]


def test_every_refusal_the_row_quotes_is_a_case():
    quotes = [q for q in quoted(error_row("TVN-7011")) if "must not include" in q]
    assert quotes
    assert set(quotes) <= {refusal for *_, refusal in ASSIGNED_COLUMNS}


# ---- TVN-7080 / TVN-7081: CSR files whose arrays break a rule -----------------------
# Four vertices and two neighbours; each file breaks one rule. Built with
# the test writer, so the checksum is valid and only the arrays are at fault.
# damage: (file, the row that tells of it, the row's words for it)
DAMAGED_CSR = {
    "last offset below num_edges": (
        csr_file(4, [0, 1, 2, 2, 1], [1, 3]), "TVN-7080",
        "(`CSR offsets[-1] must equal num_edges`), from `read_csr` and every lookup and traversal"),
    "last offset above num_edges": (
        csr_file(4, [0, 1, 2, 2, 3], [1, 3]), "TVN-7080",
        "(`CSR offsets[-1] must equal num_edges`), from `read_csr` and every lookup and traversal"),
    # Vertex 1 runs from 2 back to 1.
    "offsets decrease at vertex 1": (
        csr_file(4, [0, 2, 1, 2, 2], [1, 3]), "TVN-7081",
        "`CSR offsets decrease at vertex ...` from the lookups (the traversals take such a run as "
        "empty)"),
    # Vertex 1 runs from 1 to 9 (so vertex 2 runs back from 9 to 2).
    "vertex 1 runs past the neighbours": (
        csr_file(4, [0, 1, 9, 2, 2], [1, 3]), "TVN-7081",
        "`CSR offsets reach past the neighbors array at vertex ...` from all of them"),
    # Neighbour 1, at index 0, lies before vertex 0's run.
    "first offset 1": (
        csr_file(4, [1, 1, 2, 2, 2], [1, 3]), "TVN-7081",
        "a first offset other than 0 is not reported: "
        "the neighbours before it belong to no vertex"),
    # Vertex 1's neighbour 7 has no run of its own.
    "neighbour id 7 of 4 vertices": (
        csr_file(4, [0, 1, 2, 2, 2], [1, 7]), "TVN-7081",
        "`CSR offsets hold no run for neighbor id ...` from the traversals when they would walk on "
        "from a neighbour id not below `num_vertices` (the lookups return it as stored)"),
    # Flags other than the edge-id bit, so no edge-id array is read.
    "flag bits without edge ids": (
        csr_file(4, [0, 1, 2, 2, 2], [1, 3], flags=2), "TVN-7081",
        "from `read_csr` only, other flag bits without the edge-id bit"),
    # The edge-id bit, alone or with another, and fewer edge ids than edges.
    **{damage: (file, "TVN-7081",
                "from `read_csr` and every lookup and traversal alike, the edge-id bit (1) of "
                "`flags` set in a file that ends before its edge ids (`CSR file truncated: ...`)")
       for damage, file in [
           ("edge-id bit without edge ids", csr_file(4, [0, 1, 2, 2, 2], [1, 3], flags=1)),
           ("edge-id bit and bit 2 without edge ids",
            csr_file(4, [0, 1, 2, 2, 2], [1, 3], flags=3)),
           ("edge-id bit with one edge id of two",
            csr_file(4, [0, 1, 2, 2, 2], [1, 3], eids=[7], flags=1))]},
}
READ_AS_STORED = "`read_csr` returns such arrays as stored"

# What each call returns, cut down to the vertices it names.
SHAPES = {
    "read_csr": lambda result: result["offsets"],
    "csr_neighbors": lambda result: result["neighbors"],
    "csr_typed_neighbors": lambda result: [row["dst"] for row in result],
    "csr_neighbor_sample_rows": lambda result: [row["dst"] for row in result],
    "csr_k_hop_rows": lambda result: [row["node"] for row in result],
    "csr_shortest_path_row": lambda result: result and result["nodes"],
}

# A call's arguments after the path, for the cases that need no particular ones.
ANY_ARGUMENTS = {
    "read_csr": (),
    "csr_neighbors": (0,),
    "csr_typed_neighbors": ("t", 0),
    "csr_neighbor_sample_rows": ([0],),
    "csr_k_hop_rows": ([0], 0, 3),
    "csr_shortest_path_row": (0, 3, 3),
}


class Refused:
    """An expected TolvaneDbError: `code`, then the text the README quotes
    (without its trailing " ..." or ": ...") and, where the text goes on,
    the vertex or neighbour id it names (`subject`) and the file's path, or
    (`path_only`) the file's path alone."""

    def __init__(self, code, quote, subject=None, path_only=False):
        self.code, self.quote, self.subject, self.path_only = code, quote, subject, path_only

    def text(self, path):
        if self.path_only:
            return f"{self.code}: {self.quote}: {path}"
        if self.subject is None:
            return f"{self.code}: {self.quote}"
        return f"{self.code}: {self.quote} {self.subject}: {path}"

    def __repr__(self):
        return f"{self.code} {self.quote!r}"


LAST_OFFSET = Refused("TVN-7080", "CSR offsets[-1] must equal num_edges")
DECREASE = Refused("TVN-7081", "CSR offsets decrease at vertex", 1)
PAST = Refused("TVN-7081", "CSR offsets reach past the neighbors array at vertex", 1)
NO_RUN = Refused("TVN-7081", "CSR offsets hold no run for neighbor id", 7)
FLAGS_WITHOUT_EIDS = Refused("TVN-7081", "CSR flags indicate eids but no eid array was decoded")
TRUNCATED = Refused("TVN-7081", "CSR file truncated", path_only=True)

# (damage, call, arguments after the path, what it gives: Refused or the
# result cut down by SHAPES)
CSR_CASES = [
    *[(damage, call, arguments, LAST_OFFSET)
      for damage in ["last offset below num_edges", "last offset above num_edges"]
      for call, arguments in ANY_ARGUMENTS.items()],

    ("offsets decrease at vertex 1", "read_csr", (), [0, 2, 1, 2, 2]),
    ("offsets decrease at vertex 1", "csr_neighbors", (1,), DECREASE),
    ("offsets decrease at vertex 1", "csr_typed_neighbors", ("t", 1), DECREASE),
    ("offsets decrease at vertex 1", "csr_neighbor_sample_rows", ([0, 1],), DECREASE),
    # The traversals walk into vertex 1 and find no way on.
    ("offsets decrease at vertex 1", "csr_k_hop_rows", ([0], 0, 3), [0, 1, 3]),
    ("offsets decrease at vertex 1", "csr_shortest_path_row", (1, 3, 3), None),

    ("vertex 1 runs past the neighbours", "read_csr", (), [0, 1, 9, 2, 2]),
    ("vertex 1 runs past the neighbours", "csr_neighbors", (1,), PAST),
    ("vertex 1 runs past the neighbours", "csr_typed_neighbors", ("t", 1), PAST),
    ("vertex 1 runs past the neighbours", "csr_neighbor_sample_rows", ([1],), PAST),
    ("vertex 1 runs past the neighbours", "csr_k_hop_rows", ([0], 0, 2), PAST),
    ("vertex 1 runs past the neighbours", "csr_shortest_path_row", (0, 3, 2), PAST),
    # Calls that do not read vertex 1's run are not stopped by it.
    ("vertex 1 runs past the neighbours", "csr_neighbors", (0,), [1]),
    ("vertex 1 runs past the neighbours", "csr_k_hop_rows", ([0], 0, 1), [0, 1]),
    ("vertex 1 runs past the neighbours", "csr_shortest_path_row", (0, 1, 1), [0, 1]),

    ("first offset 1", "read_csr", (), [1, 1, 2, 2, 2]),
    ("first offset 1", "csr_neighbors", (0,), []),
    ("first offset 1", "csr_typed_neighbors", ("t", 0), []),
    ("first offset 1", "csr_neighbor_sample_rows", ([0, 1],), [3]),
    ("first offset 1", "csr_k_hop_rows", ([0], 0, 3), [0]),
    ("first offset 1", "csr_shortest_path_row", (0, 1, 3), None),

    ("neighbour id 7 of 4 vertices", "read_csr", (), [0, 1, 2, 2, 2]),
    ("neighbour id 7 of 4 vertices", "csr_neighbors", (1,), [7]),
    ("neighbour id 7 of 4 vertices", "csr_typed_neighbors", ("t", 1), [7]),
    ("neighbour id 7 of 4 vertices", "csr_neighbor_sample_rows", ([1],), [7]),
    # Reached, 7 is reported; walking on from it is refused.
    ("neighbour id 7 of 4 vertices", "csr_k_hop_rows", ([0], 0, 2), [0, 1, 7]),
    ("neighbour id 7 of 4 vertices", "csr_k_hop_rows", ([0], 0, 3), NO_RUN),
    ("neighbour id 7 of 4 vertices", "csr_shortest_path_row", (0, 3, 2), None),
    ("neighbour id 7 of 4 vertices", "csr_shortest_path_row", (0, 3, 3), NO_RUN),

    ("flag bits without edge ids", "read_csr", (), FLAGS_WITHOUT_EIDS),
    *[("flag bits without edge ids", call, arguments, expected)
      for call, arguments, expected in [("csr_neighbors", (0,), [1]),
                                        ("csr_typed_neighbors", ("t", 0), [1]),
                                        ("csr_neighbor_sample_rows", ([0, 1],), [1, 3]),
                                        ("csr_k_hop_rows", ([0], 0, 3), [0, 1, 3]),
                                        ("csr_shortest_path_row", (0, 3, 3), [0, 1, 3])]],

    # Every call that reads the file finds it too short for its edge ids.
    *[(damage, call, arguments, TRUNCATED)
      for damage in ["edge-id bit without edge ids", "edge-id bit and bit 2 without edge ids",
                     "edge-id bit with one edge id of two"]
      for call, arguments in ANY_ARGUMENTS.items()],
]


@pytest.fixture
def csr_path(tmp):
    return os.path.join(tmp, "g.csr")


@pytest.mark.parametrize("damage, call, arguments, expected", CSR_CASES,
                         ids=[f"{damage}-{call}{arguments}"
                              for damage, call, arguments, _ in CSR_CASES])
def test_which_csr_call_reports_which_fault_of_the_arrays(csr_path, damage, call, arguments,
                                                          expected):
    data, code, says = DAMAGED_CSR[damage]
    assert says in error_row(code)
    write(csr_path, data)
    function = getattr(m, call)
    if isinstance(expected, Refused):
        assert expected.code == code
        assert engine_error(lambda: function(csr_path, *arguments)) == expected.text(csr_path)
    else:
        if call == "read_csr":
            assert READ_AS_STORED in error_row("TVN-7081")
        assert SHAPES[call](function(csr_path, *arguments)) == expected


def test_every_csr_text_the_rows_quote_is_a_case():
    """A text quoted in the TVN-7080 or TVN-7081 row that no case raises
    would be a claim left untested."""
    cases = {expected.quote for *_, expected in CSR_CASES if isinstance(expected, Refused)}
    for code in ["TVN-7080", "TVN-7081"]:
        texts = [q.removesuffix(" ...").removesuffix(":") for q in quoted(error_row(code))
                 if q.startswith("CSR ")]
        assert texts and set(texts) <= cases, code


# The edge ids each lookup and traversal reports, None entries left out.
EDGE_IDS = {
    "csr_neighbors": lambda result: result["eids"] or [],
    "csr_typed_neighbors": lambda result: [row["eid"] for row in result if row["eid"] is not None],
    "csr_neighbor_sample_rows":
        lambda result: [row["eid"] for row in result if row["eid"] is not None],
    "csr_k_hop_rows": lambda result: [eid for row in result for eid in row["path_eids"]],
    "csr_shortest_path_row": lambda result: result["eids"],
}


def test_flag_bits_without_edge_ids_give_no_edge_ids_past_read_csr(csr_path):
    assert ("the lookups and traversals read such a file and return no edge ids"
            in error_row("TVN-7081"))
    write(csr_path, DAMAGED_CSR["flag bits without edge ids"][0])
    for call, edge_ids in EDGE_IDS.items():
        assert edge_ids(getattr(m, call)(csr_path, *ANY_ARGUMENTS[call])) == [], call
    # The same file with the edge-id bit: every call reads the ids.
    write(csr_path, csr_file(4, [0, 1, 2, 2, 2], [1, 3], eids=[7, 8]))
    for call, edge_ids in EDGE_IDS.items():
        assert edge_ids(getattr(m, call)(csr_path, *ANY_ARGUMENTS[call])), call


# ---- csr_k_hop_rows: once per walk length ----------------------------------------


def test_k_hop_lists_a_vertex_once_for_each_walk_length(csr_path):
    line = next(l for l in README.read_text().splitlines() if l.startswith("- `csr_k_hop_rows("))
    assert "once for each such length (a vertex on a cycle appears at several depths)" in line
    assert "each with the first walk of that length found breadth-first" in line
    # The cycle 0 -> 1 -> 2 -> 0 and a shortcut 0 -> 2, edge ids 10 to 13.
    m.build_csr(csr_path, 3, [0, 1, 2, 0], [1, 2, 0, 2], [10, 11, 12, 13])
    rows = [(row["seed"], row["depth"], row["node"], row["path_nodes"], row["path_eids"])
            for row in m.csr_k_hop_rows(csr_path, [0, 1], 1, 3)]
    assert rows == [
        (0, 1, 1, [0, 1], [10]), (0, 1, 2, [0, 2], [13]),
        (0, 2, 2, [0, 1, 2], [10, 11]), (0, 2, 0, [0, 2, 0], [13, 12]),
        (0, 3, 0, [0, 1, 2, 0], [10, 11, 12]), (0, 3, 1, [0, 2, 0, 1], [13, 12, 10]),
        (0, 3, 2, [0, 2, 0, 2], [13, 12, 13]),
        (1, 1, 2, [1, 2], [11]), (1, 2, 0, [1, 2, 0], [11, 12]),
        (1, 3, 1, [1, 2, 0, 1], [11, 12, 10]), (1, 3, 2, [1, 2, 0, 2], [11, 12, 13]),
    ]


# ---- The memory paragraph: what an append counts ---------------------------------


def test_an_append_counts_its_columns_twice_and_the_deleted_lsn_bitmap(tmp):
    """A batch without columns is all stamped columns: 24 bytes a row as
    columns, again in the chunk, and one bit a row for `_deleted_lsn`'s
    validity there. Rows beyond any memory show the count in the refusal."""
    from test_memory_limits import unbacked_store, unbacked_stream

    paragraph = " ".join(README.read_text().split())
    assert ("the three columns it adds (24 bytes a row) and the chunk it encodes, which holds them "
            "again, with a validity bitmap for `_deleted_lsn` (one bit a row)") in paragraph
    bundle = unbacked_store(tmp, 0)
    rows = 2**36
    says = engine_error(lambda: NODE.append(bundle, unbacked_stream(rows, 0)))
    requested = int(re.search(r"a request of (\d+) bytes", says).group(1))
    assert requested == 2 * 24 * rows + rows // 8


# ---- Plans: columns that filter_eq_u64 and top_k cannot gather ---------------------

def readme_text():
    """The whole README with every run of white space made one space."""
    return " ".join(README.read_text(encoding="utf-8").split())


def gathering_plans(source):
    """The two gathering operators over `source`, each keeping a row whose
    `zone` is 1 (`top_k` the first by `zone`)."""
    return {
        "filter_eq_u64": {"op": "filter_eq_u64", "column": "zone", "value": 1, "input": source},
        "top_k": {"op": "top_k", "order_by": "zone", "limit": 1, "input": source},
    }


def keeping_nothing(source):
    """The same operators keeping no row at all."""
    return {
        "filter_eq_u64": {"op": "filter_eq_u64", "column": "zone", "value": 9, "input": source},
        "top_k": {"op": "top_k", "order_by": "zone", "limit": 0, "input": source},
    }


FAILED = {"filter_eq_u64": "Filter failed: ", "top_k": "TopK failed: "}
NO_TAKE_KERNEL = "NotImplemented: Function 'array_take' has no kernel matching input types ("

# name: (the column `v`, its type as Arrow's message names it). Views at
# the top, and inside a struct or a list.
VIEW_COLUMNS = {
    "string_view": (pa.array(["a", "b"], pa.string_view()), "string_view"),
    "binary_view": (pa.array([b"a", b"b"], pa.binary_view()), "binary_view"),
    "struct of string_view": (
        pa.array([{"s": "a"}, {"s": "b"}], pa.struct([("s", pa.string_view())])), "string_view"),
    "list of binary_view": (pa.array([[b"a"], [b"b"]], pa.list_(pa.binary_view())),
                            "binary_view"),
}

# The types the README names instead, which both operators gather.
GATHERED_COLUMNS = {
    "string": pa.array(["a", "b"], pa.string()),
    "large_string": pa.array(["a", "b"], pa.large_string()),
    "binary": pa.array([b"a", b"b"], pa.binary()),
    "large_binary": pa.array([b"a", b"b"], pa.large_binary()),
}


def plan_store(bundle, v):
    """A node store of one chunk: rows (zone 2, v[0]) and (zone 1, v[1])."""
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(pa.record_batch({"zone": pa.array([2, 1], pa.uint64()), "v": v})))
    return {"op": "node_scan", "class_iri": IRI, "local_name": "S"}


def plan_rows(bundle, plan):
    return [row for stream in m.execute_plan(bundle, json.dumps(plan))
            for row in pa.ipc.open_stream(stream).read_all().to_pylist()]


def test_the_readme_quotes_the_take_failure_as_the_module_gives_it(bundle):
    scan = plan_store(bundle, VIEW_COLUMNS["string_view"][0])
    given = engine_error(lambda: plan_rows(bundle, gathering_plans(scan)["filter_eq_u64"]))
    quote = next(q for q in quoted(readme_section("Plans")) if q.startswith("Filter failed"))
    assert given == "TVN-6001: " + quote
    assert ("`filter_eq_u64` and `top_k` cannot gather the rows of a batch that holds a "
            "`string_view` or `binary_view` column, also one inside a struct or a list"
            in readme_text())
    assert "`Filter failed: NotImplemented: Function 'array_take' has no kernel matching " \
           "input types ...`" in error_row("TVN-6001")


@pytest.mark.parametrize("operator", FAILED)
@pytest.mark.parametrize("view", VIEW_COLUMNS)
def test_a_view_column_fails_the_gathering_operators_unless_a_project_drops_it(bundle, view,
                                                                               operator):
    assert "The plan fails with TVN-6001, even when no row would be kept" in readme_text()
    column_data, type_name = VIEW_COLUMNS[view]
    scan = plan_store(bundle, column_data)
    project = {"op": "project", "columns": ["nid", "zone"], "input": scan}
    refusal = f"TVN-6001: {FAILED[operator]}{NO_TAKE_KERNEL}{type_name}, "
    for plan in [gathering_plans(scan)[operator], keeping_nothing(scan)[operator],
                 # Above the operator, the project comes after the gather.
                 {"op": "project", "columns": ["nid", "zone"],
                  "input": gathering_plans(scan)[operator]}]:
        assert engine_error(lambda: plan_rows(bundle, plan)).startswith(refusal), plan
    # As the operator's input, the project leaves the column out first.
    assert plan_rows(bundle, gathering_plans(project)[operator]) == [{"nid": 1, "zone": 1}]
    assert plan_rows(bundle, keeping_nothing(project)[operator]) == []
    # Without a gathering operator the column comes back whole.
    assert [row["v"] for row in plan_rows(bundle, scan)] == column_data.to_pylist()


@pytest.mark.parametrize("operator", FAILED)
@pytest.mark.parametrize("name", GATHERED_COLUMNS)
def test_the_named_plain_types_are_gathered(bundle, name, operator):
    assert ("`pa.string()`, `pa.large_string()`, `pa.binary()` or `pa.large_binary()`, which "
            "both operators gather") in readme_text()
    v = GATHERED_COLUMNS[name]
    scan = plan_store(bundle, v)
    assert plan_rows(bundle, gathering_plans(scan)[operator]) == [
        {"nid": 1, "zone": 1, "v": v[1].as_py(), "_created_lsn": 0, "_deleted_lsn": None}]


# ---- What it does not do: the caller's own leftover at `<path>.tmp` ---------------

# A writer that becomes the user it is given (unless that is root), sets
# umask 022 and prints what its call returned, or its error.
OWN_LEFTOVER_WRITER = textwrap.dedent("""
    import json, os, sys
    import _tolvanedb_native as m
    from test_concurrent_replacement import WRITES
    what, path, uid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if uid != os.getuid():
        os.setgid(uid)
        os.setuid(uid)
    os.umask(0o022)
    try:
        print(json.dumps(WRITES[what](path, 0)))
    except m.TolvaneDbError as error:
        print(json.dumps(str(error)))
""")

REUSED, REPLACED_BY_A_NEW_FILE = "reused", "removed for a new file"
UNOPENABLE = "TVN-9000: Permission denied (os error 13)"

# (the leftover's owner and mode, what becomes of it, and the README's
# words for that). The owner writes; a new file gets mode 0o644 (umask 022).
OWN_LEFTOVERS = [
    (NOBODY, 0o600, REUSED, "reused when its mode lets its owner both read and write it"),
    (NOBODY, 0o704, REUSED, "the file written then keeps that mode"),
    (NOBODY, 0o400, REPLACED_BY_A_NEW_FILE,
     "if the caller may open it for reading or for writing, it is removed and a new file is "
     "written in its place"),
    (NOBODY, 0o200, REPLACED_BY_A_NEW_FILE,
     "if the caller may open it for reading or for writing, it is removed and a new file is "
     "written in its place"),
    (NOBODY, 0o000, UNOPENABLE,
     "One the caller cannot open at all (left by a failed write under a umask that clears the "
     "owner's read and write bits; root may open any) is left alone, and the call fails with "
     "TVN-9000 `Permission denied (os error 13)` until it is removed"),
    (NOBODY, 0o066, UNOPENABLE, "left by a failed write under a umask that clears the owner's "
                                "read and write bits"),
    # Root may open any file, yet reuses only what the mode lets its owner
    # read and write.
    (0, 0o400, REPLACED_BY_A_NEW_FILE, "reused when its mode lets its owner both read and write"),
    (0, 0o000, REPLACED_BY_A_NEW_FILE, "root may open any"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="acting as another user needs root")
@pytest.mark.parametrize("what", WRITES)
@pytest.mark.parametrize("owner, mode, outcome, says", OWN_LEFTOVERS,
                         ids=[f"{'root' if owner == 0 else 'user'}-{mode:04o}"
                              for owner, mode, *_ in OWN_LEFTOVERS])
def test_the_callers_own_leftover_is_reused_only_when_its_owner_may_read_and_write_it(
        shared_dir, what, owner, mode, outcome, says):
    assert says in readme_text()
    path = os.path.join(shared_dir, "target")
    leftover = path + ".tmp"
    write_text(leftover, "the rest of the caller's own failed write " * 100)
    os.chown(leftover, owner, owner)
    os.chmod(leftover, mode)
    # Held open so that its inode number cannot pass to a new file.
    held = os.open(leftover, os.O_RDONLY)
    try:
        done = subprocess.run([sys.executable, "-c", OWN_LEFTOVER_WRITER, what, path,
                               str(owner)], capture_output=True, text=True, timeout=60,
                              env=child_environment())
        assert done.returncode == 0, done.stderr
        result = json.loads(done.stdout)
        kept = os.fstat(held)
    finally:
        os.close(held)
    if outcome == UNOPENABLE:
        assert result == UNOPENABLE
        assert os.lstat(leftover).st_ino == kept.st_ino and kept.st_nlink == 1
        assert not os.path.lexists(path)
        return
    assert result == list(WRITES[what](os.path.join(shared_dir, "expected"), 0))
    placed = os.stat(path)
    assert not os.path.lexists(leftover)
    assert placed.st_uid == owner
    if outcome == REUSED:
        assert placed.st_ino == kept.st_ino
        assert stat.S_IMODE(placed.st_mode) == mode
    else:
        assert kept.st_nlink == 0  # removed
        assert placed.st_ino != kept.st_ino
        assert stat.S_IMODE(placed.st_mode) == 0o644


# ---- What it does not do: an append that fails after its commit ---------------------

# Fails the first lstat of a path right after a rename onto it, when the
# path ends with RENAME_SHIM_TARGET, with EIO, and notes it on stderr.
LSTAT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static char renamed[4096];

static int ends_with(const char* text, const char* suffix) {
  size_t n = strlen(text), k = strlen(suffix);
  return n >= k && strcmp(text + n - k, suffix) == 0;
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) =
      (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int done = real(from, to);
  const char* suffix = getenv("RENAME_SHIM_TARGET");
  if (done == 0 && suffix != NULL && ends_with(to, suffix)) {
    snprintf(renamed, sizeof renamed, "%s", to);
  }
  return done;
}

int lstat(const char* path, struct stat* st) {
  int (*real)(const char*, struct stat*) =
      (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
  if (renamed[0] != 0 && strcmp(path, renamed) == 0) {
    renamed[0] = 0;
    fprintf(stderr, "shim: failed the lstat after the rename of %s\n", path);
    errno = EIO;
    return -1;
  }
  return real(path, st);
}
"""


@pytest.fixture(scope="module")
def lstat_shim(tmp_path_factory):
    return compile_shim(tmp_path_factory, "lstat_shim", LSTAT_SHIM)


APPEND_UNDER_SHIM = textwrap.dedent("""
    import json, sys
    from store_support import KINDS
    kind = next(k for k in KINDS if k.word == sys.argv[1])
    bundle, stream = sys.argv[2], bytes.fromhex(sys.argv[3])
    try:
        print(json.dumps(kind.append(bundle, stream, lsn=7)["row_count"]))
    except Exception as error:
        print(json.dumps(str(error)))
""")

EIO = "TVN-9000: Input/output error (os error 5)"

# The file whose rename is followed by a failed check, and whether the
# append's rows are in the store afterwards.
FAILED_CHECKS = {"the manifest": ("/_manifest.json", True), "the chunk": (".col", False)}


def store_state(kind, bundle):
    opened = kind.open(bundle)
    return opened["chunk_count"], opened[f"next_{kind.id}"]


def rows_created_at(kind, bundle, lsn):
    """The `v` of every scanned row whose `_created_lsn` is `lsn`."""
    return [row["v"] for batch in scan_batches(kind.scan(bundle)) for row in batch.to_pylist()
            if row["_created_lsn"] == lsn]


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
@pytest.mark.parametrize("renamed", FAILED_CHECKS)
def test_an_append_whose_check_after_a_rename_fails(bundle, lstat_shim, kind, renamed):
    words = readme_text()
    for says in ["It commits by renaming the store's new `_manifest.json` into place, then checks "
                 "with `fstat` and `lstat` that the path names the file it wrote. An OS error "
                 "there is raised as TVN-9000 (e.g. `Input/output error (os error 5)`) although "
                 "the new chunk is listed; a TVN-9000 from any earlier step means it is not.",
                 "a retry of a committed append adds its rows a second time"]:
        assert says in words
    suffix, committed = FAILED_CHECKS[renamed]
    kind.open(bundle, create=True)
    kind.append(bundle, ipc(kind.user_table(3)), lsn=1)
    before = store_state(kind, bundle)
    stream = ipc(kind.user_table(2, start=10))
    done = subprocess.run([sys.executable, "-c", APPEND_UNDER_SHIM, kind.word, bundle,
                           stream.hex()], capture_output=True, text=True, timeout=60,
                          env=child_environment(LD_PRELOAD=lstat_shim,
                                                RENAME_SHIM_TARGET=suffix))
    assert done.returncode == 0, done.stderr
    assert "shim: failed the lstat after the rename of " in done.stderr
    assert json.loads(done.stdout) == EIO
    if committed:
        # What the README tells a caller to look at.
        assert store_state(kind, bundle) == (before[0] + 1, before[1] + 2)
        assert rows_created_at(kind, bundle, 7) == [10, 11]
        # A retry adds the rows a second time.
        kind.append(bundle, stream, lsn=7)
        assert store_state(kind, bundle) == (before[0] + 2, before[1] + 4)
        assert column(scan_batches(kind.scan(bundle)), "_created_lsn") == [1] * 3 + [7] * 4
    else:
        assert store_state(kind, bundle) == before
        assert rows_created_at(kind, bundle, 7) == []
        kind.append(bundle, stream, lsn=7)
        assert store_state(kind, bundle) == (before[0] + 1, before[1] + 2)


# ---- What it does not do: columns that share one region are written each ------------

def shared_region_stream(columns, region):
    """A stream of one batch of `columns` UInt64 columns of len(region) / 8
    rows whose values are all `region`, which is the whole record-batch body:
    every column's values buffer points at it, and no column has a validity
    buffer."""
    rows = len(region) // 8
    zeros = pa.array(np.zeros(rows, np.uint64))
    data = bytearray(ipc(pa.record_batch([zeros] * columns,
                                         names=[f"c{i}" for i in range(columns)])))
    [message] = [msg for msg in messages(data) if msg.is_record_batch()]
    first, count = message.buffers_at()
    assert count == 2 * columns  # validity and values, column by column
    for column_index in range(columns):
        struct.pack_into("<qqqq", data, first + 32 * column_index, 0, 0, 0, len(region))
    struct.pack_into("<q", data, message.body_length_at, len(region))
    return bytes(data[:message.body] + region + data[message.end:])


def test_columns_that_share_one_region_are_each_written_in_the_chunk(bundle):
    assert ("an append writes each column's values on their own, even when the stream's columns "
            "all hold one region of its body. A stream of about 2 MB whose 1,000 UInt64 columns "
            "all hold the same 2 MiB region (262,144 rows) makes a chunk of about 2.1 GB, as "
            "pyarrow's writer does with the batch it reads from that stream") in readme_text()
    # The same shape at a smaller scale: 100 columns over 256 KiB.
    columns, region = 100, np.random.default_rng(3).bytes(256 * 1024)
    rows = len(region) // 8
    stream = shared_region_stream(columns, region)
    assert len(stream) < len(region) + 16 * 1024
    read = pa.ipc.open_stream(stream).read_all()
    read.validate(full=True)
    assert all(read.column(i).chunk(0).buffers()[1].to_pybytes() == region
               for i in range(columns))

    NODE.open(bundle, create=True)
    NODE.append(bundle, stream)
    [chunk] = os.listdir(os.path.join(NODE.store_dir(bundle), "chunks"))
    size = os.path.getsize(os.path.join(NODE.store_dir(bundle), "chunks", chunk))
    # Every column's values, and the three columns the store adds.
    written = columns * len(region) + 3 * 8 * rows
    pyarrow_writes = len(ipc(read)) + 3 * 8 * rows
    assert written < size < written + 64 * 1024
    assert abs(size - pyarrow_writes) < 64 * 1024
    stored = pa.Table.from_batches(scan_batches(NODE.scan(bundle)))
    assert stored.select(read.column_names).equals(read)
