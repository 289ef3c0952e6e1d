"""An optimizer holds its network's Python object: the network lives as long as the optimizer,
and the collector sees the hold, so a network that stores its own optimizer is still freed."""

import gc
import weakref

import pytest

import _tessaly
from _tessaly import Linear, NeuralNetwork, Optimizer

BOUND_OPTIMIZERS = [cls for cls in Optimizer.__subclasses__() if cls.__module__ == "_tessaly"]


def test_every_bound_optimizer_is_covered():
    assert {cls.__name__ for cls in BOUND_OPTIMIZERS} == {
        name for name in dir(_tessaly) if name.endswith("Optimizer") and name != "Optimizer"
    }


@pytest.mark.parametrize("cls", BOUND_OPTIMIZERS, ids=lambda cls: cls.__name__)
class TestHold:
    def test_the_network_lives_while_only_the_optimizer_is_referenced(self, cls):
        network = NeuralNetwork([Linear(2, 2)])
        held = weakref.ref(network)
        optimizer = cls(0.1, network)
        assert network in gc.get_referents(optimizer)
        del network
        gc.collect()
        assert held() is not None
        optimizer.optimize()
        del optimizer
        assert held() is None  # no cycle: freed by reference counting alone

    @pytest.mark.parametrize("own_class", [False, True], ids=["bound class", "python subclass"])
    def test_a_network_that_stores_its_optimizer_is_collected(self, cls, own_class):
        optimizer_class = type("Own", (cls,), {}) if own_class else cls

        class Model(NeuralNetwork):
            def __init__(self):
                super().__init__([Linear(3, 3)])
                self.optimizer = optimizer_class(0.1, self)

        models = [Model() for _ in range(3)]
        alive = [weakref.ref(model) for model in models]
        optimizers = [weakref.ref(model.optimizer) for model in models]
        del models
        gc.collect()
        assert not any(ref() for ref in alive + optimizers)


def test_an_optimizer_whose_constructor_never_ran_is_collected():
    class Unbuilt(BOUND_OPTIMIZERS[0]):
        def __init__(self):
            self.me = self  # a cycle through the instance dictionary

    with pytest.raises(TypeError):
        Unbuilt()  # refused, but the object existed and is now garbage
    unbuilt = Unbuilt.__new__(Unbuilt)
    unbuilt.me = unbuilt
    watch = weakref.ref(unbuilt)
    del unbuilt
    gc.collect()
    assert watch() is None
