"""A fully annotated program that calls every function of the module, for the
type checker: mypy must accept it as written, with the installed stubs and
no other help. It also runs, so its calls stay true to the module."""

from __future__ import annotations

import pyarrow as pa

import _tolvanedb_native as tvn

PERSON = "https://example.org/Person"
KNOWS = "https://example.org/knows"


def ipc(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return bytes(sink.getvalue().to_pybytes())


def exercise(workdir: str) -> dict[str, object]:
    """Calls every function once and returns each result by function name
    (the first row of a list of rows)."""
    results: dict[str, object] = {}
    bundle = f"{workdir}/typed"

    created = tvn.create_bundle(bundle, exist_ok=True)
    version: int = created["format_version"]
    results["create_bundle"] = created
    results["open_bundle"] = tvn.open_bundle(bundle)
    handle: tvn.EngineHandle = tvn.open_database(bundle, mode="r")
    root: str = handle.path
    engine: str = tvn.native_engine_version()
    assert version == 1 and root.endswith(".tlvn") and engine

    results["open_node_store"] = tvn.open_node_store(bundle, PERSON, "Person", create=True)
    results["open_edge_store"] = tvn.open_edge_store(bundle, KNOWS, "knows", create=True)
    node_stores: list[str] = tvn.list_node_stores(bundle)
    edge_stores: list[str] = tvn.list_edge_stores(bundle)
    assert node_stores == ["Person"] and edge_stores == ["knows"]

    people = pa.table({"name": ["ada", "bo", "cy"]})
    appended = tvn.append_node_batch(bundle, PERSON, "Person", ipc(people), created_lsn=1)
    first_nid: int = appended["start_nid"]
    results["append_node_batch"] = appended
    knows = pa.table({"src": pa.array([0, 1], pa.uint64()), "dst": pa.array([1, 2], pa.uint64())})
    edge_append = tvn.append_edge_batch(bundle, KNOWS, "knows", ipc(knows), created_lsn=2)
    results["append_edge_batch"] = edge_append
    results["scan_node_store_summary"] = tvn.scan_node_store_summary(bundle, PERSON, "Person")
    summary = tvn.scan_edge_store_summary(bundle, KNOWS, "knows")
    fields: list[str] = summary["field_names"]
    results["scan_edge_store_summary"] = summary
    node_streams: list[bytes] = tvn.scan_node_store(bundle, PERSON, "Person", snapshot_lsn=1)
    edge_streams: list[bytes] = tvn.scan_edge_store(bundle, KNOWS, "knows")
    assert first_nid == 0 and "src" in fields and node_streams and edge_streams

    segment = f"{workdir}/people.col"
    info = tvn.write_column_segment_from_ipc(segment, ipc(people), codec="zstd")
    results["write_column_segment_from_ipc"] = info
    results["read_column_segment_info"] = tvn.read_column_segment_info(segment)
    decoded = tvn.decode_column_segment(segment)
    rows: int = decoded["batches"][0]["row_count"]
    results["decode_column_segment"] = decoded
    assert rows == 3

    csr = f"{workdir}/knows.csr"
    built = tvn.build_csr(csr, 3, [0, 1], (1, 2), eids=range(2))
    eids: list[int] | None = built["eids"]
    results["build_csr"] = built
    results["build_csc"] = tvn.build_csc(f"{workdir}/knows.csc", 3, b"\x00\x01", [1, 2])
    results["read_csr"] = tvn.read_csr(csr)
    results["csr_neighbors"] = tvn.csr_neighbors(csr, 0)
    results["csr_k_hop_rows"] = tvn.csr_k_hop_rows(csr, [0], 1, 2)[0]
    path = tvn.csr_shortest_path_row(csr, 0, 2, 3)
    nodes: list[int] = path["nodes"] if path is not None else []
    results["csr_shortest_path_row"] = path
    results["csr_typed_neighbors"] = tvn.csr_typed_neighbors(csr, KNOWS, 0)[0]
    results["csr_neighbor_sample_rows"] = tvn.csr_neighbor_sample_rows(csr, [0, 1], fanout=1)[0]
    boundary = tvn.hnsw_boundary("embeddings", "vector")
    results["hnsw_boundary"] = boundary
    assert eids == [0, 1] and nodes == [0, 1, 2] and boundary["storage_boundary"] == "manifest-only"

    plan: str = tvn.lower_vesk_plan("MATCH (p:Person) RETURN p.name", class_iri_prefix="https://example.org/")
    result: list[bytes] = tvn.execute_plan(bundle, plan, snapshot_lsn=None)
    assert pa.ipc.open_stream(result[0]).read_all().column("name").to_pylist() == ["ada", "bo", "cy"]
    assert tvn.vesk_diagnostic("MATCH (p:Person) RETURN p.name") is None
    diagnostic = tvn.vesk_diagnostic("MATCH (p) RETURN p")
    results["vesk_diagnostic"] = diagnostic

    try:
        tvn.open_bundle(f"{workdir}/missing")
    except tvn.TolvaneDbError as error:
        assert str(error).startswith("TVN-9003")
    return results
