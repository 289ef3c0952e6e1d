"""Long histories and failed saves: what a training loop meets after hours, not seconds."""

import contextlib
import gc
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import weakref

import pytest

from _tessaly import AdamOptimizer, Linear, Matrix, NeuralNetwork, SGDOptimizer, Var

from helpers import SANITIZED, run_isolated, seeded_backward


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


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator does not run out as malloc does")
class TestOutOfMemory:
    def test_every_path_raises_memory_error_and_the_interpreter_goes_on(self):
        result = run_isolated("""
            import resource
            from _tessaly import Matrix, Var

            with open("/proc/self/status") as status:
                size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
            limit = size + 64 * 2**20
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            steps = {
                "x + x": lambda y: y + y, "x * 2.0": lambda y: y * 2.0,
                "2.0 - x": lambda y: 2.0 - y, "-x": lambda y: -y, "x.tanh()": lambda y: y.tanh(),
                "x.add(x)": lambda y: y.add(y), "x ** 1": lambda y: y ** 1,
            }
            for name, step in steps.items():
                y = Var(1.0)
                try:
                    while True:
                        y = step(y)  # each step keeps the whole history alive
                except MemoryError:
                    print(name)
                del y
            kept = []
            try:
                while True:
                    kept.append(Var(1.0).detach())
            except MemoryError:
                print("x.detach()")
            del kept
            try:
                Matrix(20000, 20000)
            except MemoryError:
                print("Matrix")
            print((Var(2.0) * 3.0).val)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split("\n") == [
            "x + x", "x * 2.0", "2.0 - x", "-x", "x.tanh()", "x.add(x)", "x ** 1", "x.detach()",
            "Matrix", "6.0", "",
        ]


class TestReferenceCycles:
    def test_a_model_that_owns_its_optimizer_is_collected(self):
        class Model(NeuralNetwork):
            def __init__(self):
                super().__init__([Linear(8, 8)])
                self.optimizer = AdamOptimizer(0.01, self)

        models = [Model() for _ in range(20)]
        alive = [weakref.ref(model) for model in models]
        del models
        gc.collect()
        assert not any(ref() for ref in alive)

    def test_an_optimizer_still_keeps_its_network_alive(self):
        network = NeuralNetwork([Linear(2, 2)])
        held = weakref.ref(network)
        optimizer = SGDOptimizer(0.1, network)
        del network
        gc.collect()
        assert held() is not None
        optimizer.optimize()
        del optimizer
        assert held() is None


class TestHalfBuiltObjects:
    def test_every_member_of_every_class_refuses_an_object_whose_init_never_ran(self):
        result = run_isolated("""
            import inspect, operator
            import _tessaly as T

            classes = [T.Var, T.Matrix, T.Linear, T.ReLU, T.LeakyReLU, T.Sigmoid, T.Tanh, T.SiLU, T.ELU,
                       T.Softmax, T.NeuralNetwork, *T.Optimizer.__subclasses__()]
            arguments = [(), (1.0,), (2,), (T.Var(1.0),), (T.Matrix(1, 1),), ((0, 0),), (0,), ((0, 0), 1.0),
                         (0, [1.0]), ("w.bin",)]
            operators = [operator.neg, repr, lambda o: o + 1.0, lambda o: 1.0 + o, lambda o: o - o,
                         lambda o: 2.0 - o, lambda o: o * o, lambda o: 3.0 * o, lambda o: o / 2.0,
                         lambda o: 2.0 / o, lambda o: o ** 2, lambda o: o @ o, lambda o: o[0],
                         lambda o: o[0, 0], lambda o: T.Var(1.0) + o, lambda o: T.Matrix(1, 1) @ o]
            calls = 0
            for cls in classes:
                hollow = cls.__new__(cls)
                names = [n for n in dir(cls) if (not n.startswith("__") or n == "__repr__")
                         and any(n in vars(base) for base in cls.__mro__ if base is not object)]
                for name in names:
                    member = inspect.getattr_static(cls, name)
                    if isinstance(member, property):
                        attempts = [lambda: getattr(hollow, name)]
                    else:
                        attempts = [lambda a=a: getattr(hollow, name)(*a) for a in arguments]
                    for attempt in attempts:
                        try:
                            attempt()
                        except TypeError:
                            calls += 1
                        else:
                            raise SystemExit(f"{cls.__name__}.{name} did not raise TypeError")
                for op in operators:
                    try:
                        op(hollow)
                    except TypeError:
                        calls += 1
            for value in (T.Var.__new__(T.Var), T.Matrix.__new__(T.Matrix), T.NeuralNetwork.__new__(T.NeuralNetwork)):
                for use in (lambda v: T.MSELoss(v, v), lambda v: T.matmul(v, v), lambda v: T.operations.sin(v),
                            lambda v: T.AdamOptimizer(0.1, v), lambda v: T.Matrix(1, 1).__setitem__((0, 0), v)):
                    try:
                        use(value)
                    except TypeError:
                        calls += 1
            import tessaly
            for use in (tessaly.backward, tessaly.graph, lambda v: tessaly.draw(v, "g.svg")):
                try:
                    use(T.Var.__new__(T.Var))
                except TypeError:
                    calls += 1
            assert calls > 500, calls

            class EagerVar(T.Var):
                def __init__(self, x):
                    self.val  # before the base __init__: nothing is held yet
                    super().__init__(x)

            try:
                EagerVar(1.0)
            except TypeError as error:
                print(error)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "EagerVar object is not initialized: its __init__ never ran\n"


def first_difference(a, b):
    return next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


class TestSavesBesideOtherProcesses:
    def test_a_racing_save_never_truncates_the_target_in_place(self, tmp_path):
        # One process keeps saving the same small network; another keeps trying a large one
        # under a file-size limit that makes every try fail. The target must hold the small
        # network's bytes whenever it is read: a failed save must never have written into it.
        target, reference = tmp_path / "weights.bin", tmp_path / "reference.bin"
        NeuralNetwork([Linear(2, 3)]).saveWeights(str(reference))
        expected = reference.read_bytes()
        target.write_bytes(expected)
        steady = f"""
            from _tessaly import Linear, NeuralNetwork
            network = NeuralNetwork([Linear(2, 3)])
            network.loadWeights({str(reference)!r})
            for _ in range(1000):
                network.saveWeights({str(target)!r})
        """
        failing = f"""
            import resource, signal
            from _tessaly import Linear, NeuralNetwork
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
            network = NeuralNetwork([Linear(60, 60)])
            for _ in range(1000):
                try:
                    network.saveWeights({str(target)!r})
                except RuntimeError:
                    pass
        """
        writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)])
                   for code in (steady, failing)]
        reads = []
        while any(writer.poll() is None for writer in writers):
            reads.append(target.read_bytes())
        assert [writer.wait() for writer in writers] == [0, 0]
        assert len(reads) > 100
        bad = [read for read in reads if read != expected]
        # What a bad read held tells which path wrote it: a prefix of the expected bytes, the
        # large network's, or nothing.
        assert not bad, (f"{len(bad)} of {len(reads)} reads differ: lengths "
                         f"{sorted({len(read) for read in bad})} (expected {len(expected)}), the "
                         f"first from byte {first_difference(bad[0], expected)}")
        assert sorted(path.name for path in tmp_path.iterdir()) == ["reference.bin", "weights.bin"]

    @pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                        reason="needs root and unshare for a private bind mount")
    def test_a_file_mounted_over_its_name_is_written_in_place(self, tmp_path):
        source, mounted = tmp_path / "source.bin", tmp_path / "mounted.bin"
        source.write_bytes(b"old")
        mounted.write_bytes(b"")
        save = "from _tessaly import Linear, NeuralNetwork; import sys; " \
               "NeuralNetwork([Linear(2, 3)]).saveWeights(sys.argv[1])"
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" "$1" && exec "$2" -c "$3" "$1"',
             str(source), str(mounted), sys.executable, save],
            capture_output=True, text=True, timeout=60,
        )
        if "mount" in result.stderr and result.returncode != 0:
            pytest.skip(f"no private bind mount here: {result.stderr.strip()}")
        assert result.returncode == 0, result.stderr
        data = source.read_bytes()  # what the mount showed under the other name
        assert len(data) == 4 + 16 + 8 * 6 + 8 * 3
        assert struct.unpack_from("<iii", data) == (1, 2, 3)
        assert sorted(path.name for path in tmp_path.iterdir()) == ["mounted.bin", "source.bin"]


PHYSICAL_BYTES = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(PHYSICAL_BYTES > 100 * 2**30, reason="the product fits this machine's memory")
def test_a_product_whose_nodes_cannot_fit_is_refused_before_it_starts():
    a, b = Matrix(1000, 1000), Matrix(1000, 1000)  # 2e9 recorded nodes, about 128 GB
    with pytest.raises(MemoryError):
        a @ b
    assert (a @ Matrix(1000, 2)).rows == 1000  # 4 million nodes fit


def test_ctrl_c_stops_a_long_product_at_once():
    result = run_isolated("""
        import os, subprocess, time
        from _tessaly import Matrix, Var

        a, b = Matrix(600, 600, False), Matrix(600, 600, False)  # half a minute of work
        subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        start = time.perf_counter()
        try:
            a @ b
        except KeyboardInterrupt:
            print(time.perf_counter() - start < 2.0)
        print((Var(2.0) * 3.0).val, (a @ Matrix(600, 1, False)).rows)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n6.0 600\n"


@pytest.mark.skipif(SANITIZED, reason="resident memory means little under AddressSanitizer")
def test_memory_stays_flat_when_threads_come_and_go_and_pass_nodes_around():
    # A thread per request, and batches made on a loader thread and dropped on the main one.
    script = os.path.join(os.path.dirname(__file__), "..", "..", "soak", "threads_soak.py")
    result = subprocess.run([sys.executable, script, "--limit", "16"], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
