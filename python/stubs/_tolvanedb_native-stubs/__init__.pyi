"""Type stubs for the _tolvanedb_native extension module.

An embedded graph storage engine: bundles, node and edge stores of Arrow IPC
chunk files, column segments, CSR adjacency files, and a small plan executor
with the Vesk query language on top. Every function names its bundle or
file by path and keeps nothing open between calls.

Arrow data goes in and out as bytes holding one Arrow IPC *stream* (not the
file format) without body compression. Integers that the engine stores
unsigned (ids, counts, LSNs, vertices, depths) accept any object with
`__index__` in the unsigned range; negative values raise OverflowError.
"""

from collections.abc import Sequence
from typing import Literal, SupportsIndex, TypedDict, final

__all__ = [
    "TolvaneDbError",
    "EngineHandle",
    "open_database",
    "create_bundle",
    "open_bundle",
    "native_engine_version",
    "open_node_store",
    "open_edge_store",
    "list_node_stores",
    "list_edge_stores",
    "scan_node_store_summary",
    "scan_edge_store_summary",
    "scan_node_store",
    "scan_edge_store",
    "append_node_batch",
    "append_edge_batch",
    "read_column_segment_info",
    "decode_column_segment",
    "write_column_segment_from_ipc",
    "build_csr",
    "build_csc",
    "read_csr",
    "csr_neighbors",
    "csr_k_hop_rows",
    "csr_shortest_path_row",
    "csr_typed_neighbors",
    "csr_neighbor_sample_rows",
    "hnsw_boundary",
    "execute_plan",
    "lower_vesk_plan",
    "vesk_diagnostic",
]

_Codec = Literal["none", "lz4", "zstd"]
"""The column segment codecs; names are compared byte for byte."""

_DatabaseMode = Literal["r", "rw"]

_U64 = SupportsIndex
"""An unsigned 64-bit integer: 0 to 2**64 - 1."""

_U32 = SupportsIndex
"""An unsigned 32-bit integer: 0 to 2**32 - 1."""

_U64Sequence = Sequence[SupportsIndex]
"""A list, tuple, range or bytes of unsigned 64-bit integers (never a str)."""

# Names with a leading underscore exist only for type checkers. Result dicts
# list their keys in the order the dicts hold them.

class _BundleInfo(TypedDict):
    path: str
    format_version: int

class _NodeStoreInfo(TypedDict):
    path: str
    class_iri: str
    local_name: str
    next_nid: int
    chunk_count: int

class _EdgeStoreInfo(TypedDict):
    path: str
    property_iri: str
    local_name: str
    next_eid: int
    chunk_count: int

class _StoreSummary(TypedDict):
    chunk_count: int
    batch_count: int
    row_count: int
    field_names: list[str]

class _NodeAppendResult(TypedDict):
    path: str
    row_count: int
    start_nid: int
    end_nid: int

class _EdgeAppendResult(TypedDict):
    path: str
    row_count: int
    start_eid: int
    end_eid: int

class _SegmentInfo(TypedDict):
    format_version: int
    codec: _Codec
    row_count: int
    batch_count: int
    schema: str
    uncompressed_size: int
    payload_size: int
    payload_offset: int
    footer_offset: int

class _BatchShape(TypedDict):
    row_count: int
    column_count: int

class _DecodedSegment(TypedDict):
    info: _SegmentInfo
    field_names: list[str]
    batches: list[_BatchShape]

class _Adjacency(TypedDict):
    num_vertices: int
    num_edges: int
    flags: int
    offsets: list[int]
    neighbors: list[int]
    eids: list[int] | None

class _NeighborList(TypedDict):
    vertex: int
    neighbors: list[int]
    eids: list[int] | None

class _KHopRow(TypedDict):
    seed: int
    node: int
    depth: int
    path_nodes: list[int]
    path_eids: list[int]

class _ShortestPath(TypedDict):
    nodes: list[int]
    eids: list[int]

class _TypedNeighborRow(TypedDict):
    edge_type: str
    dst: int
    eid: int | None

class _NeighborSampleRow(TypedDict):
    src: int
    dst: int
    eid: int | None

class _HnswBoundary(TypedDict):
    index_name: str
    storage_boundary: Literal["manifest-only"]
    vector_column: str

class _VeskDiagnostic(TypedDict):
    code: str
    message: str
    span_start: int | None
    span_end: int | None
    hint: str | None

class TolvaneDbError(Exception):
    """Every engine failure: the text is "TVN-xxxx: message", with a second
    line "Hint: ..." where the engine has advice. Instances cannot be
    pickled."""

@final
class EngineHandle:
    """A record of an opened bundle's root path and mode; no function takes
    it. Made only by open_database."""

    @property
    def path(self) -> str: ...
    @property
    def mode(self) -> _DatabaseMode: ...

# Bundles

def open_database(path: str, mode: _DatabaseMode | None = None) -> EngineHandle:
    """Open a bundle and return an EngineHandle recording its root path and mode ("r" or "rw", default "rw")."""

def create_bundle(path: str, exist_ok: bool | None = None) -> _BundleInfo:
    """Create a bundle (the directory, its seven subdirectories and its MANIFEST); returns {path, format_version}."""

def open_bundle(path: str) -> _BundleInfo:
    """Open an existing bundle; returns {path, format_version}."""

def native_engine_version() -> str:
    """The engine version, "1.0.3"."""

# Node and edge stores

def open_node_store(bundle_path: str, class_iri: str, local_name: str, create: bool = False) -> _NodeStoreInfo:
    """Open (or create) a node store; returns {path, class_iri, local_name, next_nid, chunk_count}."""

def open_edge_store(bundle_path: str, property_iri: str, local_name: str, create: bool = False) -> _EdgeStoreInfo:
    """Open (or create) an edge store; returns {path, property_iri, local_name, next_eid, chunk_count}."""

def list_node_stores(bundle_path: str) -> list[str]:
    """The node store directories, sorted by bytes."""

def list_edge_stores(bundle_path: str) -> list[str]:
    """The edge store directories, sorted by bytes."""

def scan_node_store_summary(bundle_path: str, class_iri: str, local_name: str) -> _StoreSummary:
    """{chunk_count, batch_count, row_count, field_names} of a node store."""

def scan_edge_store_summary(bundle_path: str, property_iri: str, local_name: str) -> _StoreSummary:
    """{chunk_count, batch_count, row_count, field_names} of an edge store."""

def scan_node_store(bundle_path: str, class_iri: str, local_name: str, snapshot_lsn: _U64 | None = None) -> list[bytes]:
    """One Arrow IPC stream (bytes) per chunk, filtered to the rows visible at snapshot_lsn when given."""

def scan_edge_store(
    bundle_path: str, property_iri: str, local_name: str, snapshot_lsn: _U64 | None = None
) -> list[bytes]:
    """One Arrow IPC stream (bytes) per chunk, filtered to the rows visible at snapshot_lsn when given."""

def append_node_batch(
    bundle_path: str, class_iri: str, local_name: str, ipc_stream: bytes, created_lsn: _U64 = 0
) -> _NodeAppendResult:
    """Append one Arrow IPC stream as a new chunk; the store assigns nid and stamps _created_lsn; returns {path, row_count, start_nid, end_nid}."""

def append_edge_batch(
    bundle_path: str, property_iri: str, local_name: str, ipc_stream: bytes, created_lsn: _U64 = 0
) -> _EdgeAppendResult:
    """Append one Arrow IPC stream with UInt64 src and dst as a new chunk; the store assigns eid and stamps _created_lsn; returns {path, row_count, start_eid, end_eid}."""

# Column segments

def read_column_segment_info(path: str) -> _SegmentInfo:
    """The footer and layout of a segment file."""

def decode_column_segment(path: str) -> _DecodedSegment:
    """The info, the stream's field names and each batch's row and column counts."""

def write_column_segment_from_ipc(path: str, ipc_stream: bytes, codec: _Codec = "none") -> _SegmentInfo:
    """Write an Arrow IPC stream as a column segment file ("none", "lz4" or "zstd"); returns the segment info read back."""

# Graph adjacency (CSR/CSC files)

def build_csr(
    path: str, num_vertices: _U64, src: _U64Sequence, dst: _U64Sequence, eids: _U64Sequence | None = None
) -> _Adjacency:
    """Build the forward adjacency from edge lists, write it, and return it as read back from the file."""

def build_csc(
    path: str, num_vertices: _U64, src: _U64Sequence, dst: _U64Sequence, eids: _U64Sequence | None = None
) -> _Adjacency:
    """Build the reverse adjacency from edge lists, write it, and return it as read back from the file."""

def read_csr(path: str) -> _Adjacency:
    """{num_vertices, num_edges, flags, offsets, neighbors, eids}."""

def csr_neighbors(path: str, vertex: _U64) -> _NeighborList:
    """One vertex's neighbour run."""

def csr_k_hop_rows(path: str, seeds: _U64Sequence, min_depth: _U32, max_depth: _U32) -> list[_KHopRow]:
    """Every vertex reached by a walk of length in the window, with its first path."""

def csr_shortest_path_row(path: str, source: _U64, target: _U64, max_depth: _U32) -> _ShortestPath | None:
    """The first shortest path, or None."""

def csr_typed_neighbors(path: str, edge_type: str, vertex: _U64) -> list[_TypedNeighborRow]:
    """One vertex's neighbour run, each row tagged with edge_type."""

def csr_neighbor_sample_rows(
    path: str, seeds: _U64Sequence, fanout: _U64 | None = None, replace: bool = False
) -> list[_NeighborSampleRow]:
    """Deterministic neighbour samples."""

def hnsw_boundary(index_name: str, vector_column: str) -> _HnswBoundary:
    """The descriptor of a vector index boundary (no index is built)."""

# Queries

def execute_plan(bundle_path: str, plan_json: str, snapshot_lsn: _U64 | None = None) -> list[bytes]:
    """Run a JSON execution plan (node_scan, filter_eq_u64, project, top_k, hash_aggregate_count, batch_source_empty) and return [] or [one Arrow IPC stream]."""

def lower_vesk_plan(text: str, class_iri_prefix: str | None = None) -> str:
    """Lower a Vesk query (MATCH (v:Class) RETURN v.a, v.b) to plan JSON; the class IRI is the prefix (default "https://tolvanedb.org/vesk/class/") followed by the class."""

def vesk_diagnostic(text: str) -> _VeskDiagnostic | None:
    """None for a query that parses, else {code, message, span_start, span_end, hint}."""
