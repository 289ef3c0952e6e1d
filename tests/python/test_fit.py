"""ts.fit: the same weights as the loop a user would write, on either path; its history,
schedule, callbacks, Ctrl-C and the GIL."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import tessaly as ts

rng = np.random.default_rng(7)
X = rng.normal(size=(50, 3))
CLASSES = (X @ rng.normal(size=(3, 3))).argmax(axis=1)
VALUES = np.tanh(X @ rng.normal(size=(3, 3)))


def layers():
    ts.manual_seed(3)
    return [ts.Linear(3, 8), ts.Tanh(), ts.Linear(8, 3)]


def weights(model):
    return [ts.to_numpy(m) for m in ts.parameters(model).values()]


def user_loop(model, optimizer, loss, y, epochs, batch_size, seed):
    """What ts.fit promises to do, written out through the graph."""
    generator = np.random.default_rng(seed)
    for _ in range(epochs):
        order = generator.permutation(len(X))
        for begin in range(0, len(X), batch_size):
            rows = order[begin:begin + batch_size]
            outputs = model.forward(ts.from_numpy(X[rows], requires_grad=False))
            if loss in (ts.cross_entropy, ts.mse_loss):
                value = loss(outputs, y[rows])
            else:
                labels = y[rows].reshape(len(rows), -1)
                value = loss(ts.from_numpy(labels, requires_grad=False), outputs)
            ts.backward(value)
            if isinstance(optimizer, ts.Optimizer):
                optimizer.optimize()
                optimizer.resetGrad()
            else:
                optimizer.step()
                optimizer.zero_grad()


@pytest.mark.parametrize("loss, y", [(ts.cross_entropy, CLASSES), (ts.mse_loss, VALUES),
                                     (ts.CrossEntropyLossWithLogits, CLASSES)],
                         ids=["cross_entropy", "mse_loss", "CrossEntropyLossWithLogits"])
@pytest.mark.parametrize("make_optimizer", [lambda net: ts.optim.AdamW(net, lr=0.05,
                                                                       weight_decay=0.1),
                                            lambda net: ts.AdamOptimizer(0.05, net)],
                         ids=["ts.optim.AdamW", "AdamOptimizer"])
def test_fit_gives_the_weights_of_the_loop_written_out_bit_for_bit(loss, y, make_optimizer):
    fitted, written = ts.NeuralNetwork(layers()), ts.NeuralNetwork(layers())
    optimizer = make_optimizer(fitted)
    history = ts.fit(fitted, X, y, loss=loss, optimizer=optimizer, epochs=3,
                     batch_size=16, seed=5, progress=False)
    assert history.compiled and len(history.history["loss"]) == 3
    user_loop(written, make_optimizer(written), loss, y, 3, 16, 5)
    for a, b in zip(weights(fitted), weights(written)):
        assert np.array_equal(a, b)
    if isinstance(optimizer, ts.optim.Optimizer):
        assert optimizer.step_count == 3 * 4


class Wrapped(ts.Module):
    """The same layers in a module of its own: it trains through the graph."""

    def __init__(self):
        self.parts = layers()

    def forward(self, x):
        for layer in self.parts:
            x = layer.forward(x)
        return x


def test_the_graph_path_and_the_compiled_path_train_to_the_same_weights():
    compiled, graph = ts.Sequential(*layers()), Wrapped()
    results = []
    for model in (compiled, graph):
        history = ts.fit(model, X, CLASSES, loss=ts.cross_entropy,
                         optimizer=ts.optim.Adam(model, lr=0.05), epochs=2, seed=1,
                         validation_data=(X[:10], CLASSES[:10]), progress=False)
        results.append((history, [ts.to_numpy(m) for m in model.parameters()]))
    (compiled_history, compiled_weights), (graph_history, graph_weights) = results
    assert compiled_history.compiled and not graph_history.compiled
    assert compiled_history.history == graph_history.history
    for a, b in zip(compiled_weights, graph_weights):
        assert np.array_equal(a, b)


def test_the_same_seed_gives_the_same_weights_and_another_seed_other_weights():
    def run(seed):
        net = ts.NeuralNetwork(layers())
        ts.fit(net, X, CLASSES, loss=ts.cross_entropy, optimizer=ts.optim.SGD(net, lr=0.1),
               epochs=2, batch_size=8, seed=seed, progress=False)
        return weights(net)
    assert all(np.array_equal(a, b) for a, b in zip(run(4), run(4)))
    assert not all(np.array_equal(a, b) for a, b in zip(run(4), run(9)))


def test_history_validation_schedule_and_callbacks():
    net = ts.NeuralNetwork(layers())
    optimizer = ts.optim.SGD(net, lr=0.2)
    schedule = ts.optim.lr_scheduler.StepLR(optimizer, step_size=1, gamma=0.5)
    seen = []

    def stop_after_three(epoch, logs):
        seen.append((epoch, sorted(logs), optimizer.lr))
        return epoch == 2

    history = ts.fit(net, X, CLASSES, loss=ts.cross_entropy, optimizer=optimizer, epochs=10,
                     scheduler=schedule, validation_data=(X, CLASSES),
                     callbacks=[stop_after_three], progress=False)
    assert history.epochs == 3 and sorted(history.history) == ["loss", "val_accuracy", "val_loss"]
    assert [lr for _, _, lr in seen] == [0.1, 0.05, 0.025]
    assert seen[0][1] == ["loss", "val_accuracy", "val_loss"]
    step = ts.compile(net, ts.cross_entropy)
    assert history.history["val_loss"][-1] == step.evaluate(X, CLASSES)
    accuracy = np.mean(step.predict(X).argmax(axis=1) == CLASSES)
    assert history.history["val_accuracy"][-1] == accuracy


class RecordingPlateau(ts.optim.lr_scheduler.ReduceLROnPlateau):
    def __init__(self, optimizer):
        super().__init__(optimizer, patience=0)
        self.metrics = []

    def step(self, metrics):
        self.metrics.append(metrics)
        super().step(metrics)


@pytest.mark.parametrize("validation", [True, False])
def test_a_plateau_schedule_follows_the_validation_loss_or_the_training_loss(validation):
    net = ts.NeuralNetwork(layers())
    plateau = RecordingPlateau(ts.optim.SGD(net, lr=0.1))
    history = ts.fit(net, X, CLASSES, loss=ts.cross_entropy, optimizer=plateau.optimizer,
                     epochs=3, validation_data=(X, CLASSES) if validation else None,
                     scheduler=plateau, progress=False)
    assert plateau.metrics == history.history["val_loss" if validation else "loss"]


def test_a_progress_bar_shows_the_running_loss(capsys):
    net = ts.NeuralNetwork(layers())
    ts.fit(net, X, CLASSES, loss=ts.cross_entropy, optimizer=ts.optim.SGD(net, lr=0.1),
           epochs=2, progress=True)
    err = capsys.readouterr().err
    assert "epoch 2/2" in err and "loss=" in err


@pytest.mark.parametrize("call, error", [
    (lambda net: ts.fit(net, X, CLASSES[:-1], loss=ts.cross_entropy,
                        optimizer=ts.optim.SGD(net, lr=0.1), epochs=1), ValueError),
    (lambda net: ts.fit(net, X, CLASSES + 3, loss=ts.cross_entropy,
                        optimizer=ts.optim.SGD(net, lr=0.1), epochs=1), ValueError),
    (lambda net: ts.fit(net, X, CLASSES, loss=ts.cross_entropy,
                        optimizer=ts.optim.SGD(net, lr=0.1), epochs=1, batch_size=0), ValueError),
    (lambda net: ts.fit(net, X, CLASSES, loss=ts.cross_entropy,
                        optimizer=ts.SGDOptimizer(0.1, ts.NeuralNetwork(layers())), epochs=1),
     ValueError),
    (lambda net: ts.fit(net, X, CLASSES, loss=len, optimizer=ts.optim.SGD(net, lr=0.1),
                        epochs=1), TypeError),
    (lambda net: ts.fit(net, X[:, :2], CLASSES, loss=ts.cross_entropy,
                        optimizer=ts.optim.SGD(net, lr=0.1), epochs=1), RuntimeError),
], ids=["target count", "class range", "batch size", "foreign optimizer", "unknown loss",
        "input width"])
def test_what_cannot_train_is_refused_before_any_step(call, error):
    net = ts.NeuralNetwork(layers())
    before = weights(net)
    with pytest.raises(error):
        call(net)
    assert all(np.array_equal(a, b) for a, b in zip(weights(net), before))


def replay(steps, seed, batch_size):
    """A fresh network trained for exactly `steps` steps of the run fit makes."""
    net = ts.NeuralNetwork([ts.Linear(3, 64), ts.Tanh(), ts.Linear(64, 3)])
    optimizer = ts.optim.Adam(net, lr=0.01)
    step = ts.compile(net, ts.cross_entropy)
    generator = np.random.default_rng(seed)
    while steps:
        order = generator.permutation(len(BIG))
        for begin in range(0, len(BIG), batch_size):
            if not steps:
                break
            rows = order[begin:begin + batch_size]
            step.loss_and_grad(BIG[rows], BIG_CLASSES[rows])
            optimizer.step()
            optimizer.zero_grad()
            steps -= 1
    return net


BIG = rng.normal(size=(4000, 3))
BIG_CLASSES = (BIG @ rng.normal(size=(3, 3))).argmax(axis=1)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals reach the main thread only")
def test_ctrl_c_stops_between_steps_and_leaves_a_consistent_run():
    ts.manual_seed(6)
    net = ts.NeuralNetwork([ts.Linear(3, 64), ts.Tanh(), ts.Linear(64, 3)])
    optimizer = ts.optim.Adam(net, lr=0.01)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            ts.fit(net, BIG, BIG_CLASSES, loss=ts.cross_entropy, optimizer=optimizer,
                   epochs=100000, batch_size=4, seed=2, progress=False)
    finally:
        timer.cancel()
        timer.join()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert 0 < optimizer.step_count < 100000 * 1000
    ts.manual_seed(6)
    again = replay(optimizer.step_count, 2, 4)
    for a, b in zip(weights(net), weights(again)):
        assert np.array_equal(a, b)
    assert not any(ts.to_numpy(m, grad=True).any() for m in ts.parameters(net).values())


def test_compiled_steps_let_other_threads_run():
    ts.manual_seed(1)
    net = ts.NeuralNetwork([ts.Linear(256, 256), ts.ReLU(), ts.Linear(256, 10)])
    step = ts.compile(net, ts.cross_entropy)
    inputs, labels = rng.normal(size=(2048, 256)), rng.integers(0, 10, 2048)
    ticks, done = [], threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        started = time.perf_counter()
        for _ in range(3):
            step.loss_and_grad(inputs, labels)
        finished = time.perf_counter()
    finally:
        done.set()
        counter.join()
    margin = (finished - started) / 5
    assert any(started + margin < tick < finished - margin for tick in ticks)
