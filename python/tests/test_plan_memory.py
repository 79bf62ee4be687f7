"""Plans that gather rows (filter_eq_u64, top_k) build an index for every
element of a kept list, also of a list whose values have no buffers (null,
an empty struct) and whose length is therefore only declared: a stream of
a few hundred bytes can ask for gigabytes. Such a plan checks what its
gather builds against the memory the process can have, and refuses what
cannot fit with TVN-6001, as a failed allocation, before the process
grows; what fits runs and gives what pyarrow gives."""

import json
import os

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _tolvanedb_native as m
from store_support import NODE, ipc
from test_memory_limits import linux_only, run_watched

LSN = 3


def declared_nulls(length):
    """`length` nulls without a buffer behind them."""
    return pa.Array.from_buffers(pa.null(), length, [None])


def empty_structs(length):
    return pa.StructArray.from_buffers(pa.struct([]), length, [None], children=[])


def offsets(rows, length, type):
    return pa.array([i * length for i in range(rows + 1)], type)


# Lists whose elements only their count declares, by shape: `rows` lists of
# `length` elements each.
DECLARED_LISTS = {
    "large_list<null>": lambda rows, length: pa.LargeListArray.from_arrays(
        offsets(rows, length, pa.int64()), declared_nulls(rows * length)),
    "fixed_size_list<null>": lambda rows, length: pa.FixedSizeListArray.from_arrays(
        declared_nulls(rows * length), length),
    "list<struct<>>": lambda rows, length: pa.ListArray.from_arrays(
        offsets(rows, length, pa.int32()), empty_structs(rows * length)),
}

# Each keeps rows in an order of its own: the filter every second row (those
# whose `k` is 1), top_k all rows but the first by `k` (ties in row order).
PLANS = {
    "filter": {"op": "filter_eq_u64", "column": "k", "value": 1},
    "top_k": {"op": "top_k", "order_by": "k", "skip": 1, "limit": 1 << 20},
}


def plan_json(plan):
    scan = {"op": "node_scan", "class_iri": "urn:tolvane:test", "local_name": "S"}
    return json.dumps({**PLANS[plan], "input": scan})


def expected_rows(plan, table):
    """What pyarrow gives for PLANS[plan] over `table`."""
    if plan == "filter":
        return table.filter(pc.equal(table["k"], 1))
    order = pc.sort_indices(table, [("k", "ascending")])
    return table.take(order).slice(1)


def list_store(tmp, shape, rows, length):
    """A bundle whose node store S holds one chunk: `rows` rows of `k`
    (1, 0, 1, ...) and of DECLARED_LISTS[shape] lists of `length`."""
    lists = DECLARED_LISTS[shape](rows, length)
    keys = pa.array([(i + 1) % 2 for i in range(rows)], pa.uint64())
    stream = ipc(pa.record_batch({"k": keys, "lists": lists}))
    assert len(stream) < 2048
    bundle = os.path.join(tmp, "b")
    m.create_bundle(bundle)
    NODE.open(bundle, create=True)
    NODE.append(bundle, stream, lsn=LSN)
    return bundle


# Room for the process to grow in: a data limit of what it uses plus 2 GiB.
# (Near 1 GiB, mimalloc's first arena may not fit and small allocations
# fail.)
HEADROOM = 2 << 30


# 64 rows of 2^24 elements: a stream under 1 KB whose gather would build
# 4 to 16 GB of child indices, beyond the lowered limit. Without the check
# the process grows until Arrow fails (the watch stops it at 512 MiB).
def assert_refused_before_the_gather(bundle, plan):
    """`plan` over `bundle`, under the lowered limit, fails with TVN-6001
    "Out of memory" at once, before the process grows."""
    seconds, grown, outcome = run_watched("plan", bundle, plan_json(plan), "RLIMIT_DATA", HEADROOM)
    operator = {"filter": "Filter", "top_k": "TopK"}[plan]
    assert outcome.startswith(
        f"TolvaneDbError TVN-6001: {operator} failed: Out of memory: a request of "), outcome
    assert outcome.endswith(" bytes this process can have (RLIMIT_DATA)"), outcome
    assert seconds < 10
    assert grown < 64 << 20


@linux_only
@pytest.mark.parametrize("plan", PLANS)
@pytest.mark.parametrize("shape", DECLARED_LISTS)
def test_declared_lists_beyond_memory_are_refused_before_the_gather(tmp, shape, plan):
    bundle = list_store(tmp, shape, 64, 1 << 24)
    assert_refused_before_the_gather(bundle, plan)


# 64 rows of 2^14 elements gather a few MB: under the same lowered limit
# the plan runs, and gives pyarrow's rows.
@linux_only
@pytest.mark.parametrize("plan", PLANS)
@pytest.mark.parametrize("shape", DECLARED_LISTS)
def test_declared_lists_that_fit_are_gathered(tmp, shape, plan):
    bundle = list_store(tmp, shape, 64, 1 << 14)
    _, _, outcome = run_watched("plan", bundle, plan_json(plan), "RLIMIT_DATA", HEADROOM)
    assert outcome == "succeeded"
    [stream] = m.execute_plan(bundle, plan_json(plan))
    [stored] = NODE.scan(bundle)
    got = pa.ipc.open_stream(stream).read_all()
    expected = expected_rows(plan, pa.ipc.open_stream(stored).read_all())
    assert got.num_rows == {"filter": 32, "top_k": 63}[plan]
    assert got.equals(expected)


def union_store(tmp, union):
    """A bundle in `tmp` whose node store S holds one chunk: the rows of
    `union` as column `u`, beside `k` (1, 0, 1, ...)."""
    keys = pa.array([(i + 1) % 2 for i in range(len(union))], pa.uint64())
    bundle = os.path.join(tmp, "b")
    m.create_bundle(bundle)
    NODE.open(bundle, create=True)
    NODE.append(bundle, ipc(pa.record_batch({"k": keys, "u": union})), lsn=LSN)
    return bundle


def shared_element_store(tmp, rows):
    """A bundle whose node store S holds one chunk: `rows` rows of `k` (1,
    0, 1, ...) and of a dense union whose rows all point at its one
    list<list<int64>> element, which holds `rows` lists, every second null."""
    inner = pa.array([None if i % 2 else [i] for i in range(rows)], pa.list_(pa.int64()))
    element = pa.ListArray.from_arrays(pa.array([0, rows], pa.int32()), inner)
    union = pa.UnionArray.from_dense(pa.array([0] * rows, pa.int8()),
                                     pa.array([0] * rows, pa.int32()), [element])
    os.makedirs(tmp)
    return union_store(tmp, union)


# Every kept row gathers the shared element again, so the gather would
# build far beyond memory; the reckoning that says so walks the element
# once, not once a row: a stream four times as long (0.85 and 3.4 MB) is
# refused in about four times the time, not sixteen.
@linux_only
@pytest.mark.parametrize("plan", PLANS)
def test_rows_sharing_one_element_are_refused_in_time_linear_in_the_stream(tmp, plan):
    seconds = {}
    for rows in (40_000, 160_000):
        bundle = shared_element_store(os.path.join(tmp, str(rows)), rows)
        runs = [run_watched("plan", bundle, plan_json(plan), "RLIMIT_DATA", HEADROOM)
                for _ in range(2)]
        for _, grown, outcome in runs:
            assert " failed: Out of memory: a request of " in outcome, outcome
            assert grown < 64 << 20
        seconds[rows] = min(taken for taken, _, _ in runs)
    assert seconds[160_000] < 8 * seconds[40_000] + 0.05, seconds


def long_string_store(tmp, rows):
    """A bundle whose node store S holds one chunk: `rows` rows of `k` (1,
    0, 1, ...) and of a dense union whose rows all point at the one 1 MiB
    string among 999 empty ones of its child."""
    strings = pa.array(["x" * (1 << 20)] + [""] * 999)
    union = pa.UnionArray.from_dense(pa.array([0] * rows, pa.int8()),
                                     pa.array([0] * rows, pa.int32()), [strings])
    return union_store(tmp, union)


# Each plan keeps 1500 rows, 1500 MiB of string bytes from a stream of
# about 1 MiB. Arrow reserves the child's mean length (1 KiB) for each and
# doubles from there, holding up to three times the bytes kept as it
# reallocates: more than the lowered limit (what the process uses plus
# 2 GiB), though the bytes kept alone would fit. The plan is refused before
# the process grows.
@linux_only
@pytest.mark.parametrize("plan", PLANS)
def test_strings_kept_far_beyond_the_mean_are_refused_before_the_gather(tmp, plan):
    bundle = long_string_store(tmp, {"filter": 3000, "top_k": 1501}[plan])
    assert_refused_before_the_gather(bundle, plan)
