"""Long histories and failed saves: what a training loop meets after hours, not seconds."""

import contextlib
import resource
import signal
import struct

import pytest

from _tessaly import Linear, NeuralNetwork, Var

from helpers import seeded_backward


@contextlib.contextmanager
def file_size_limit(limit):
    """Writes past `limit` bytes fail (EFBIG), the way they do on a full disk."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


class TestFailedSave:
    def test_previous_file_survives_and_no_temporary_is_left(self, tmp_path):
        target = tmp_path / "weights.bin"
        NeuralNetwork([Linear(2, 3)]).saveWeights(str(target))
        previous = target.read_bytes()
        large = NeuralNetwork([Linear(40, 40)])
        with file_size_limit(4096):
            with pytest.raises(RuntimeError, match="^Failed to write file$"):
                large.saveWeights(str(target))
        assert target.read_bytes() == previous
        assert [p.name for p in tmp_path.iterdir()] == ["weights.bin"]

        large.saveWeights(str(target))
        data = target.read_bytes()
        assert len(data) == 4 + 8 + 8 * 40 * 40 + 8 + 8 * 40
        assert struct.unpack_from("<iii", data) == (1, 40, 40)
        assert [p.name for p in tmp_path.iterdir()] == ["weights.bin"]

    def test_symbolic_link_is_followed(self, tmp_path):
        (tmp_path / "link.bin").symlink_to("run-1.bin")
        NeuralNetwork([Linear(1, 1)]).saveWeights(str(tmp_path / "link.bin"))
        assert (tmp_path / "link.bin").is_symlink()
        assert len((tmp_path / "run-1.bin").read_bytes()) == 4 + 32


class TestDeepGraphs:
    def test_million_step_chain_backpropagates_and_releases(self):
        x = Var(1.0)
        y = x
        for _ in range(1_000_000):
            y = y + 1.0
        assert y.val == 1_000_001.0
        seeded_backward(y)
        assert x.grad == 1.0
        del y  # a million nodes released one at a time, not by recursion
        z = x * 3.0
        seeded_backward(z)
        assert x.grad == 4.0

    def test_wide_fan_in_of_one_leaf(self):
        x = Var(2.0)
        total = Var(0.0, False)
        for _ in range(100_000):
            total = total + x * x
        seeded_backward(total)
        assert x.grad == 100_000 * 4.0
