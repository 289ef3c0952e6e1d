"""The sweep example's training function gives the same result wherever it runs: in this
process, in joblib's worker processes and on a Dask distributed cluster."""

import importlib
import logging
import os
import sys

import pytest

from helpers import not_sanitized

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@pytest.fixture(scope="module")
def sweep():
    # Imported by name, as a user's own module would be: worker processes start with this
    # process's sys.path, so they find it too.
    sys.path.insert(0, EXAMPLES)
    try:
        yield importlib.import_module("sweep")
    finally:
        sys.path.remove(EXAMPLES)
        sys.modules.pop("sweep", None)


@pytest.fixture(scope="module")
def configs(sweep):
    return sweep.grid(quick=True)


@pytest.fixture(scope="module")
def serial(sweep, configs):
    return [sweep.train_one(config) for config in configs]


def outcomes(results):
    return [(r.config.learning_rate, r.config.hidden, r.config.seed, r.test_accuracy,
             r.final_loss) for r in results]


def test_seeds_make_each_result_depend_only_on_its_config(sweep, configs, serial):
    assert outcomes([sweep.train_one(configs[0])]) == outcomes(serial[:1])
    assert len({r.final_loss for r in serial}) == len(serial)


@not_sanitized
def test_joblib_workers_give_the_serial_results(sweep, configs, serial):
    assert outcomes(sweep.run_local(configs, jobs=2)) == outcomes(serial)


@not_sanitized
def test_a_dask_cluster_gives_the_serial_results(sweep, configs, serial):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster, timeout=60) as client:
            futures = client.map(sweep.train_one, configs, pure=False)
            distributed.wait(futures, timeout=60)
            results = client.gather(futures)
    assert outcomes(results) == outcomes(serial)
