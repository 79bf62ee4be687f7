"""Graph functions against their peers, measured in the same run.

Needs numpy, scipy, networkx and python-igraph (installed by the caller;
this script installs nothing: pip install scipy networkx python-igraph),
and the module installed (bash scripts/install.sh, or pip install .):

    python3 bench/bench_graph.py

Every figure is the best of --repeat runs, printed with its ratio against
a named peer (ours / peer: below 1.0 means faster than the peer):

  build_csr          numpy edge arrays -> file written, read back, lists
                     vs scipy coo_matrix(...).tocsr() + writing its arrays
                     + .tolist() of them
  csr_neighbors      one lookup on the large file vs reading the file's
                     bytes in Python and zlib.crc32 of them
  csr_k_hop_rows     100 seeds, depths 1..2, vs networkx (small graph) and
  csr_shortest_path  python-igraph (large graph); with the share of the
                     call spent reading and checking the file
  peak memory        of k-hop calls in a fresh process (peak resident
                     size deltas), against the rows returned
"""

import os

# The peers' numeric libraries start spinning worker threads on import;
# on a shared machine they only steal cores from both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import resource
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

import _tolvanedb_native as m


def best_of(repeat, call, settle=None):
    """(best wall time in seconds, result of the last call). `settle` runs
    untimed before each call."""
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        if settle is not None:
            settle()
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def race(repeat, ours, peer, settle=None):
    """Best times of `ours` and `peer`, run alternately so that both meet
    the same conditions on a shared machine."""
    best_ours = best_peer = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, best_of(1, ours, settle)[0])
        best_peer = min(best_peer, best_of(1, peer, settle)[0])
    return best_ours, best_peer


def report(name, ours, peer_name, peer, target=None):
    ratio = ours / peer
    goal = "" if target is None else "  (target %s)" % target
    print("%-44s %9.4f s   %-38s %9.4f s   ratio %7.3fx%s"
          % (name, ours, peer_name, peer, ratio, goal))


def random_edges(num_vertices, num_edges, seed):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, num_vertices, num_edges, dtype=np.uint64)
    dst = rng.integers(0, num_vertices, num_edges, dtype=np.uint64)
    eids = rng.permutation(num_edges).astype(np.uint64)
    return src, dst, eids


# ---- build -------------------------------------------------------------------

def scipy_build(path, num_vertices, src, dst, eids):
    import scipy.sparse as sp
    matrix = sp.coo_matrix((eids, (src, dst)), shape=(num_vertices, num_vertices)).tocsr()
    with open(path, "wb") as f:
        matrix.indptr.tofile(f)
        matrix.indices.tofile(f)
        matrix.data.tofile(f)
    return matrix.indptr.tolist(), matrix.indices.tolist(), matrix.data.tolist()


def bench_build(work, args, n, src, dst, eids):
    """Both sides start every run with no dirty pages (os.sync, untimed), so
    neither pays for the other's writeback. build_csr also syncs its own
    file before renaming it into place; scipy's side does not."""
    path = os.path.join(work, "large.csr")
    peer_path = os.path.join(work, "scipy.bin")
    ours, peer = race(args.repeat, lambda: m.build_csr(path, n, src, dst, eids),
                      lambda: scipy_build(peer_path, n, src, dst, eids), os.sync)
    report("build_csr (numpy arrays in)", ours, "scipy tocsr+write+tolist", peer, "<= 1.0x")
    lists = src.tolist(), dst.tolist(), eids.tolist()
    ours, peer = race(args.repeat, lambda: m.build_csr(path, n, *lists),
                      lambda: scipy_build(peer_path, n, *lists), os.sync)
    report("build_csr (Python lists in)", ours, "scipy, the same lists in", peer)
    return path


# ---- lookups and traversals --------------------------------------------------

def read_and_crc(path):
    with open(path, "rb") as f:
        return zlib.crc32(f.read())


def bench_neighbors(args, path):
    ours, _ = best_of(args.repeat * 10, lambda: m.csr_neighbors(path, 0))
    peer, _ = best_of(args.repeat * 10, lambda: read_and_crc(path))
    report("csr_neighbors (large file, %d MB)" % (os.path.getsize(path) >> 20), ours,
           "Python read + zlib.crc32", peer, "<= 0.2x")
    return ours


def shortest_path_pairs(n, count, seed):
    rng = np.random.default_rng(seed)
    return [(int(a), int(b)) for a, b in rng.integers(0, n, (count, 2))]


def networkx_k_hop_rows(graph, seeds, min_depth, max_depth):
    """Rows like csr_k_hop_rows's (each vertex once per walk length, with a
    path; no edge ids), walked in Python over the networkx graph's
    adjacency, which orders neighbours by first insertion: networkx has no
    walk-length traversal of its own."""
    rows = []
    for seed in seeds:
        level = [(seed, [seed])]
        for depth in range(max_depth + 1):
            if depth >= min_depth:
                rows.extend({"seed": seed, "node": v, "depth": depth, "path_nodes": p}
                            for v, p in level)
            if depth == max_depth:
                break
            seen, following = set(), []
            for v, p in level:
                for w in graph.adj[v]:
                    if w not in seen:
                        seen.add(w)
                        following.append((w, p + [w]))
            level = following
    return rows


def bench_traversals_vs_networkx(work, args):
    import networkx as nx
    n, e = args.small_vertices, args.small_edges
    src, dst, eids = random_edges(n, e, seed=2)
    path = os.path.join(work, "small.csr")
    m.build_csr(path, n, src, dst, eids)
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(zip(src.tolist(), dst.tolist()))
    seeds = [int(s) for s in np.random.default_rng(3).integers(0, n, args.seeds)]
    pairs = shortest_path_pairs(n, args.pairs, seed=4)

    quick = args.repeat * 10  # calls of a few milliseconds: more runs for a steady best
    ours, rows = best_of(quick, lambda: m.csr_k_hop_rows(path, seeds, 1, 2))
    peer, _ = best_of(quick, lambda: [nx.single_source_shortest_path(graph, s, cutoff=2)
                                      for s in seeds])
    report("csr_k_hop_rows small (%d rows)" % len(rows), ours,
           "networkx single_source_shortest_path", peer, "<= 0.1x")
    same, _ = best_of(quick, lambda: networkx_k_hop_rows(graph, seeds, 1, 2))
    report("csr_k_hop_rows small (%d rows)" % len(rows), ours, "like rows, Python over networkx adj",
           same)

    def networkx_paths():
        out = []
        for a, b in pairs:
            try:
                out.append(nx.shortest_path(graph, a, b))
            except nx.NetworkXNoPath:
                out.append(None)
        return out

    ours, _ = best_of(quick, lambda: [m.csr_shortest_path_row(path, a, b, 64)
                                      for a, b in pairs])
    peer, _ = best_of(quick, networkx_paths)
    report("csr_shortest_path_row small (%d pairs)" % len(pairs), ours,
           "networkx shortest_path", peer, "<= 0.1x")


def bench_traversals_vs_igraph(args, path, n, src, dst, read_check):
    import igraph
    graph = igraph.Graph(n=n, edges=np.column_stack([src, dst]).astype(np.int64), directed=True)
    seeds = [int(s) for s in np.random.default_rng(5).integers(0, n, args.seeds)]
    pairs = shortest_path_pairs(n, args.pairs, seed=6)

    quick = args.repeat * 10
    ours, rows = best_of(quick, lambda: m.csr_k_hop_rows(path, seeds, 1, 2))
    peer, _ = best_of(quick, lambda: graph.neighborhood(seeds, order=2, mode="out", mindist=1))
    report("csr_k_hop_rows large (%d rows)" % len(rows), ours, "igraph neighborhood", peer)
    print("%-44s %9.1f %%" % ("  share spent reading and checking the file", 100 * read_check / ours))

    per_call, _ = best_of(args.repeat, lambda: [m.csr_shortest_path_row(path, a, b, 64)
                                                for a, b in pairs])
    per_call /= len(pairs)
    peer, _ = best_of(args.repeat, lambda: [graph.get_shortest_path(a, b, mode="out")
                                            for a, b in pairs])
    peer /= len(pairs)
    report("csr_shortest_path_row large (per pair)", per_call, "igraph get_shortest_path", peer)
    print("%-44s %9.1f %%" % ("  share spent reading and checking the file",
                              100 * read_check / per_call))


# ---- peak memory -------------------------------------------------------------

# ru_maxrss survives execve on Linux, so a child started from this large
# process would report this process's peak; VmHWM belongs to the child's
# own address space. getrusage serves where there is no /proc.
MEMORY_CHILD = """
import resource, sys, _tolvanedb_native as m

def peak():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

path, seeds, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
m.hnsw_boundary("warm", "up")
before = peak()
rows = m.csr_k_hop_rows(path, range(seeds), 1, depth)
print(len(rows), peak() - before)
"""


def k_hop_peak(path, seeds, depth):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, str(seeds), str(depth)],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def bench_memory(path):
    """maxrss grows by the mapped file (its pages are resident while the
    CRC-32 is checked) plus what the rows need; two row counts separate
    the two."""
    samples = [k_hop_peak(path, seeds, 2) for seeds in (100, 2000)]
    (rows_a, peak_a), (rows_b, peak_b) = samples
    per_row = (peak_b - peak_a) / (rows_b - rows_a)
    fixed = peak_a - per_row * rows_a
    for rows, peak in samples:
        print("%-44s %9.1f MB for %d rows" % ("k-hop peak maxrss delta", peak / 2**20, rows))
    print("%-44s %9.0f bytes/row   fixed part %.1f MB (file %.1f MB, mapped once)"
          % ("  slope", per_row, fixed / 2**20, os.path.getsize(path) / 2**20))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vertices", type=int, default=1_000_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--small-vertices", type=int, default=20_000)
    parser.add_argument("--small-edges", type=int, default=200_000)
    parser.add_argument("--seeds", type=int, default=100)
    parser.add_argument("--pairs", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=4)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench_graph_") as work:
        n = args.vertices
        src, dst, eids = random_edges(n, args.edges, seed=1)
        print("large graph: %d vertices, %d edges with edge ids; small graph: %d vertices, "
              "%d edges" % (n, args.edges, args.small_vertices, args.small_edges))
        path = bench_build(work, args, n, src, dst, eids)
        read_check = bench_neighbors(args, path)
        bench_traversals_vs_networkx(work, args)
        bench_traversals_vs_igraph(args, path, n, src, dst, read_check)
        bench_memory(path)


if __name__ == "__main__":
    main()
