"""Several processes creating one bundle, or one store, at the same moment:
each creates it or finds it created, and what they leave opens."""

import json
import os

import pytest

import _tolvanedb_native as m
from concurrency_support import run_together
from store_support import EDGE, IRI, NODE, read_bytes

PROCESSES = 4
TRIALS = 40


def create_worker(_, what, exist_ok, root, barrier):
    """Creates `what` in each trial's bundle as soon as every worker is
    ready; returns the outcome of each trial."""
    outcomes = []
    for trial in range(TRIALS):
        bundle = os.path.join(root, f"b{trial}")
        barrier.wait()
        try:
            if what == "bundle":
                m.create_bundle(bundle, exist_ok)
            else:
                getattr(m, f"open_{what}_store")(bundle, IRI, "S", True)
            outcomes.append("created")
        except m.TolvaneDbError as error:
            outcomes.append(str(error))
    return outcomes


def create_at_once(root, what, exist_ok=True):
    """The outcomes of all workers, trial by trial."""
    return list(zip(*run_together(create_worker, PROCESSES, what, exist_ok, root)))


def leftovers(directory):
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


@pytest.mark.parametrize("exist_ok", [True, False])
def test_creators_of_one_bundle_each_create_it_or_find_it(tmp, exist_ok):
    for trial, outcomes in enumerate(create_at_once(tmp, "bundle", exist_ok)):
        bundle = os.path.join(tmp, f"b{trial}")
        if exist_ok:
            assert set(outcomes) == {"created"}, (trial, outcomes)
        else:
            # Exactly one creator makes the bundle; every other is told
            # that it exists, whenever it looked.
            assert outcomes.count("created") == 1, (trial, outcomes)
            assert all(o == "created" or o.startswith("TVN-9001: ") for o in outcomes), (trial, outcomes)
        assert m.open_bundle(bundle)["format_version"] == 1
        assert json.loads(read_bytes(bundle + ".tlvn/MANIFEST"))["format_version"] == 1
        assert leftovers(bundle + ".tlvn") == []


@pytest.mark.parametrize("kind", [NODE, EDGE], ids=["node", "edge"])
def test_creators_of_one_store_each_create_it_or_find_it(tmp, kind):
    for trial in range(TRIALS):
        m.create_bundle(os.path.join(tmp, f"b{trial}"))
    for trial, outcomes in enumerate(create_at_once(tmp, kind.word)):
        bundle = os.path.join(tmp, f"b{trial}")
        assert set(outcomes) == {"created"}, (trial, outcomes)
        opened = kind.open(bundle)
        assert (opened[kind.iri_key], opened[kind.counter], opened["chunk_count"]) == (IRI, 0, 0)
        assert leftovers(kind.store_dir(bundle)) == []
        assert os.listdir(os.path.join(kind.store_dir(bundle), "chunks")) == []
