"""Running out of memory is an error a caller can catch: a sequence whose
reported length is huge converts like the items it yields, and an append
or a plan too large for the memory the process may use raises MemoryError
(or TolvaneDbError, where the Arrow library reports its own out-of-memory
status), never the panic exception."""

import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import _tolvanedb_native as m
from store_support import ipc


class LongLen:
    """A sequence that claims 10**15 items and yields only its own."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 10**15

    def __getitem__(self, index):
        if index >= len(self.items):
            raise IndexError(index)
        return self.items[index]


SRC, DST, EIDS = [0, 1, 1], [1, 2, 0], [7, 8, 9]


def graph(tmp):
    path = os.path.join(tmp, "g.csr")
    m.build_csr(path, 3, SRC, DST, EIDS)
    return path


# Each call is made with plain lists and with LongLen wrappers of them.
SEQUENCE_CALLS = {
    "build_csr": lambda tmp, seq: m.build_csr(os.path.join(tmp, "a.csr"), 3, seq(SRC), seq(DST),
                                              seq(EIDS)),
    "build_csc": lambda tmp, seq: m.build_csc(os.path.join(tmp, "a.csc"), 3, seq(SRC), seq(DST),
                                              eids=seq(EIDS)),
    "csr_k_hop_rows": lambda tmp, seq: m.csr_k_hop_rows(graph(tmp), seq([0, 1]), 0, 2),
    "csr_neighbor_sample_rows":
        lambda tmp, seq: m.csr_neighbor_sample_rows(graph(tmp), seq([1, 0]), fanout=5),
}


@pytest.mark.parametrize("call", SEQUENCE_CALLS.values(), ids=SEQUENCE_CALLS)
def test_reported_length_is_only_a_hint(tmp, call):
    assert call(tmp, LongLen) == call(tmp, list)


def test_long_sequence_item_errors_are_still_reported(tmp):
    with pytest.raises(TypeError, match="^argument 'seeds'"):
        m.csr_k_hop_rows(graph(tmp), LongLen([0, "x"]), 0, 1)


def stream_of_bytes(rows):
    """An IPC stream of one UInt8 column of `rows` zeros."""
    return ipc(pa.table({"v": pa.array(bytes(rows), pa.uint8())}))


# A fresh process lowers its address-space limit, after the imports, to
# what it has mapped plus a little headroom, and makes one call that needs
# more: the store's chunk alone is far larger than the headroom. It prints
# what the call raised.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import pyarrow as pa
    import _tolvanedb_native as m
    from test_memory_limits import stream_of_bytes

    bundle, name = sys.argv[1:]
    incoming = stream_of_bytes(10_000_000)
    scan = {"op": "node_scan", "class_iri": "urn:c", "local_name": "S"}
    plan = json.dumps({"op": "top_k", "order_by": "nid", "limit": 1, "input": scan})
    call = {
        "append": lambda: m.append_node_batch(bundle, "urn:c", "S", incoming),
        "plan": lambda: m.execute_plan(bundle, plan),
    }[name]

    with open("/proc/self/status") as f:
        mapped = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (16 << 20), resource.RLIM_INFINITY))
    try:
        call()
        print("succeeded")
    except MemoryError:
        print("MemoryError")
    except m.TolvaneDbError as e:
        print("TolvaneDbError", str(e).replace("\\n", " "))
    except BaseException as e:
        print("other", type(e).__name__, e)
""")


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    bundle = str(tmp_path_factory.mktemp("large") / "b")
    m.create_bundle(bundle)
    m.open_node_store(bundle, "urn:c", "S", True)
    m.append_node_batch(bundle, "urn:c", "S", stream_of_bytes(4_000_000))  # about 100 MB
    return bundle


# Arrow's memory pool decides which allocation fails first. With the system
# allocator Arrow's own buffers fail (an out-of-memory status, which the
# engine reports with its code); with mimalloc, which reserves its arena up
# front, the engine's own containers fail (std::bad_alloc).
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize("pool, call", [("system", "append"), ("system", "plan"),
                                        ("mimalloc", "plan")])
def test_too_large_for_memory_is_not_a_panic(large_store, pool, call):
    env = dict(os.environ, ARROW_DEFAULT_MEMORY_POOL=pool,
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    result = subprocess.run([sys.executable, "-c", CHILD, large_store, call],
                            capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    outcome = result.stdout.strip()
    assert outcome == "MemoryError" or outcome.startswith("TolvaneDbError TVN-"), outcome
