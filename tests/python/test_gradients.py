"""The package's gradients: ts.backward, the warnings of Var.backward() and no_grad."""

import asyncio
import inspect
import math
import threading
import warnings

import pytest

import tessaly as ts
from helpers import central_difference, grads, matrix, metric_example, seeded_backward, values

STOPPED = r"backward\(\) stopped at "
OVERRUN = r"backward\(\) ran over "


def child_counts(root):
    return [node.child_count for node in ts.graph(root)]


def small_network(*layers):
    net = ts.NeuralNetwork([ts.Linear(3, 4), ts.Tanh(), ts.Linear(4, 3), *layers])
    inputs = matrix([[0.5, -1.0, 2.0], [1.5, 0.3, -0.7]], requires_grad=False)
    return net, inputs


def weight_grads(net):
    return [grads(layer.W) + grads(layer.b) for layer in net.getLayers() if hasattr(layer, "W")]


class TestSoundBackward:
    def test_uses_the_loss_does_not_reach_are_ignored_alive_or_deleted(self):
        x, y, loss, metric = metric_example()
        y * 5.0  # a value computed and dropped at once: its use of y stays counted
        ts.backward(loss)
        assert (loss.grad, y.grad, x.grad, metric.grad) == (1.0, 12.0, 24.0, 0.0)

    def test_seed_scales_and_every_call_adds_the_same_again(self):
        x, _, loss, _ = metric_example()
        ts.backward(loss, seed=0.5)
        assert x.grad == 12.0
        ts.backward(loss, 0.5)
        assert x.grad == 24.0
        assert loss.grad == 0.5  # the root is set, not added to

    def test_counters_are_left_for_the_counter_driven_pass(self):
        x = ts.Var(2.0)
        y = x * x
        z = y.tanh() + y
        before = child_counts(z)
        ts.backward(z)
        assert child_counts(z) == before
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            seeded_backward(z)  # finds every counter as recorded: a clean pass
        assert child_counts(z) == [0, 0, 0, 0]

    def test_equals_backward_bit_for_bit_where_every_use_is_reached(self):
        net, inputs = small_network()
        labels = matrix([[2.0], [0.0]], requires_grad=False)
        optimizer = ts.SGDOptimizer(0.1, net)
        ts.backward(ts.CrossEntropyLoss(labels, net.forward(inputs).softmax()))
        sound = weight_grads(net)
        optimizer.resetGrad()
        seeded_backward(ts.CrossEntropyLoss(labels, net.forward(inputs).softmax()))
        assert weight_grads(net) == sound

    @pytest.mark.parametrize(
        "loss, head, labels",
        [
            (ts.MSELoss, lambda p: p.tanh(), [[0.5, -0.5, 0.0], [1.0, 0.0, -1.0]]),
            (ts.MAELoss, lambda p: p.tanh(), [[0.5, -0.5, 0.9], [1.0, 0.0, -1.0]]),
            (ts.BCELoss, lambda p: p.sigmoid(), [[1.0, 0.0, 1.0], [0.0, 1.0, 0.0]]),
            (ts.CrossEntropyLoss, lambda p: p.softmax(), [[2.0], [0.0]]),
            (ts.CrossEntropyLossWithLogits, lambda p: p * 2.0, [[1.0], [2.0]]),
        ],
    )
    def test_every_loss_matches_central_differences_despite_logged_values(self, loss, head, labels):
        start = [[0.4, -1.1, 0.7], [1.3, 0.2, -0.6]]
        targets = matrix(labels, requires_grad=False)
        params = matrix(start)
        predictions = head(params)
        logged = ts.MAELoss(matrix([[0.0] * 3] * 2, requires_grad=False), predictions)
        predictions.exp()  # dropped at once
        ts.backward(loss(targets, predictions))
        for i in range(2):
            for j in range(3):
                def loss_at(value):
                    moved = [list(row) for row in start]
                    moved[i][j] = value
                    return loss(targets, head(matrix(moved, requires_grad=False))).val

                expected = central_difference(loss_at, start[i][j])
                assert params[i, j].grad == pytest.approx(expected, rel=1e-6, abs=1e-9)
        assert logged.grad == 0.0

    def test_long_chain(self):
        x = ts.Var(1.0)
        y = x
        for _ in range(200_000):
            y = y + 0.5
        ts.backward(y)
        assert (y.val, x.grad) == (100_001.0, 1.0)

    def test_nodes_that_do_not_track_get_nothing(self):
        x, frozen = ts.Var(1.5), ts.Var(4.0, requires_grad=False)
        ts.backward(x * frozen + 1.0)
        assert (x.grad, frozen.grad) == (4.0, 0.0)

    @pytest.mark.parametrize("make", [lambda: ts.Var(2.0, False), lambda: ts.Var(2.0, False) * 3.0])
    def test_a_root_that_does_not_track_is_refused(self, make):
        root = make()
        with pytest.raises(RuntimeError, match="does not track gradients"):
            ts.backward(root)
        assert root.grad == 0.0

    @pytest.mark.parametrize(
        "call", [lambda: ts.backward(2.0), lambda: ts.backward(ts.Var(1.0), "a")]
    )
    def test_wrong_arguments_raise_type_error(self, call):
        with pytest.raises(TypeError):
            call()


class TestBackwardWarnings:
    def test_a_stopped_pass_warns_and_keeps_its_numbers(self):
        x, y, loss, _ = metric_example()
        loss.grad = 1.0
        with pytest.warns(RuntimeWarning, match=STOPPED + "1 node ") as caught:
            loss.backward()
        assert (y.grad, x.grad) == (12.0, 0.0)
        message = str(caught[0].message)
        for advice in ("ts.backward(loss)", "detach()", "a later backward()"):
            assert advice in message
        assert caught[0].filename == __file__  # points at the caller's line

    def test_the_count_is_of_stopped_nodes_each_once(self):
        x = ts.Var(1.0)
        y, u = x * 2.0, x * 3.0
        root = y + y + u * u
        kept = [y + 0.0, u + 0.0, u + 1.0]
        with pytest.warns(RuntimeWarning, match=STOPPED + "2 nodes "):
            seeded_backward(root)
        assert kept

    def test_a_second_pass_over_consumed_uses_warns(self):
        x = ts.Var(1.0)
        z = 2.0 * x + 1.0
        seeded_backward(z)
        with pytest.warns(RuntimeWarning, match=OVERRUN + "1 node ") as caught:
            z.backward()
        assert "resetGrad()" in str(caught[0].message)

    def test_clean_passes_and_passes_into_leaves_are_silent(self):
        net, inputs = small_network()
        labels = matrix([[2.0], [0.0]], requires_grad=False)
        optimizer = ts.AdamOptimizer(0.01, net)
        x = ts.Var(1.5)
        y = 2.0 * x
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for _ in range(2):
                seeded_backward(ts.CrossEntropyLossWithLogits(labels, net.forward(inputs)))
                optimizer.optimize()
                optimizer.resetGrad()
            seeded_backward(y)
            y.backward()  # straight into a leaf: nothing is held back
        assert x.grad == 4.0

    def test_losses_combined_a_pass_from_each_warn_on_all_but_the_last(self):
        x = ts.Var(1.0)
        y = 3.0 * x
        a, b = y + 1.0, 2.0 * y
        with pytest.warns(RuntimeWarning, match="completes the flow"):
            seeded_backward(a)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            seeded_backward(b)
        assert x.grad == 9.0

    def test_an_unseeded_root_warns_after_the_pass_and_keeps_its_numbers(self):
        x = ts.Var(2.0)
        y = x * x
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match=r"gradient is 0\.0.*ts\.backward\(loss\)"):
                y.backward()
        assert x.grad == 0.0 and [node.child_count for node in ts.graph(y)] == [0, 0]

    def test_the_suggested_filter_silences_it(self):
        _, _, loss, _ = metric_example()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            warnings.filterwarnings("ignore", r"backward\(\) stopped")
            seeded_backward(loss)

    def test_as_an_error_it_is_raised_after_the_pass_ran(self):
        _, y, loss, _ = metric_example()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                seeded_backward(loss)
        assert y.grad == 12.0


class TestFirstDayPrograms:
    """Three programs that trained nothing and said nothing."""

    def test_a_second_loss_logged_on_the_same_predictions(self):
        net, inputs = small_network()
        targets = matrix([[0.5, -0.5, 0.0], [1.0, 0.0, -1.0]], requires_grad=False)
        predictions = net.forward(inputs)
        loss = ts.MSELoss(targets, predictions)
        logged = ts.MAELoss(targets, predictions)
        with pytest.warns(RuntimeWarning, match=STOPPED + "6 nodes "):
            seeded_backward(loss)
        assert all(g == 0.0 for layer in weight_grads(net) for row in layer for g in row)
        ts.backward(loss)
        assert any(g != 0.0 for layer in weight_grads(net) for row in layer for g in row)
        assert logged.grad == 0.0

    def test_softmax_of_the_logits_taken_for_an_accuracy(self):
        net, inputs = small_network()
        labels = matrix([[2.0], [0.0]], requires_grad=False)
        logits = net.forward(inputs)
        probabilities = logits.softmax()
        loss = ts.CrossEntropyLossWithLogits(labels, logits)
        with pytest.warns(RuntimeWarning, match=STOPPED):
            seeded_backward(loss)
        assert probabilities.rows == 2

    def test_a_softmax_layer_before_cross_entropy_now_trains(self):
        net, inputs = small_network(ts.Softmax())
        labels = matrix([[2.0], [0.0]], requires_grad=False)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            seeded_backward(ts.CrossEntropyLoss(labels, net.forward(inputs)))
        through_counters = weight_grads(net)
        ts.SGDOptimizer(0.1, net).resetGrad()
        ts.backward(ts.CrossEntropyLoss(labels, net.forward(inputs)))
        assert through_counters == weight_grads(net)
        assert any(g != 0.0 for layer in through_counters for row in layer for g in row)

    def test_softmax_and_cross_entropy_learn_the_digits_through_backward(self):
        datasets = pytest.importorskip("sklearn.datasets")
        digits = datasets.load_digits()
        rows = [[v / 16.0 for v in image] for image in digits.data[:600]]
        labels = [int(k) for k in digits.target[:600]]
        train, test = slice(0, 500), slice(500, 600)
        net = ts.NeuralNetwork([ts.Linear(64, 32), ts.ReLU(), ts.Linear(32, 10), ts.Softmax()])
        optimizer = ts.AdamOptimizer(0.01, net)
        for _ in range(4):
            for start in range(train.start, train.stop, 25):
                batch = range(start, start + 25)
                x = matrix([rows[k] for k in batch], requires_grad=False)
                y = matrix([[labels[k]] for k in batch], requires_grad=False)
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    seeded_backward(ts.CrossEntropyLoss(y, net.forward(x)))
                optimizer.optimize()
                optimizer.resetGrad()
        with ts.no_grad():
            scores = values(net.forward(matrix(rows[test], requires_grad=False)))
        predicted = [row.index(max(row)) for row in scores]
        accuracy = sum(p == y for p, y in zip(predicted, labels[test])) / len(predicted)
        assert accuracy > 0.5  # chance is 0.1; before, no weight ever moved


class TestNoGrad:
    def test_results_are_constants_and_operands_gain_no_uses(self):
        x, y = ts.Var(2.0), ts.Var(3.0)
        with ts.no_grad():
            z = (x * y).tanh() + x
            assert not ts.is_grad_enabled()
        assert ts.is_grad_enabled()
        assert [(n.op, n.requires_grad, n.parents) for n in ts.graph(z)] == [("add", False, ())]
        assert child_counts(x) == [0] and child_counts(y) == [0]
        assert z.val == math.tanh(6.0) + 2.0

    def test_networks_losses_and_matrices_record_nothing(self):
        net, inputs = small_network(ts.Softmax())
        labels = matrix([[2.0], [0.0]], requires_grad=False)
        recorded = net.forward(inputs)
        with ts.no_grad():
            predicted = net.forward(inputs)
            loss = ts.CrossEntropyLoss(labels, predicted)
        assert values(predicted) == values(recorded)
        assert len(ts.graph(loss)) == 1 and len(ts.graph(predicted[0, 0])) == 1
        first = net.getLayers()[0]
        assert child_counts(first.W[0, 0]) == [2]  # the two rows of the recorded pass only
        with pytest.raises(RuntimeError, match="does not track"):
            ts.backward(loss)

    def test_nests_and_restores_on_exceptions(self):
        with ts.no_grad():
            with ts.no_grad():
                pass
            assert not ts.is_grad_enabled()
            with pytest.raises(ZeroDivisionError):
                with ts.no_grad():
                    1 / 0
            assert not ts.is_grad_enabled()
        assert ts.is_grad_enabled()

    def test_is_per_thread(self):
        x = ts.Var(2.0)
        seen = {}

        def other():
            seen["enabled"] = ts.is_grad_enabled()
            seen["tracks"] = len(ts.graph(x * 3.0)) == 2

        with ts.no_grad():
            thread = threading.Thread(target=other)
            thread.start()
            thread.join()
            assert len(ts.graph(x * 3.0)) == 1
        assert seen == {"enabled": True, "tracks": True}

    def test_as_a_decorator(self):
        @ts.no_grad()
        def predict(v):
            assert not ts.is_grad_enabled()
            return v * 2.0

        assert len(ts.graph(predict(ts.Var(1.0)))) == 1
        assert ts.is_grad_enabled()

    def test_a_generator_runs_without_recording_and_its_callers_record_between_resumes(self):
        x = ts.Var(2.0)

        @ts.no_grad()
        def scaled(factor):
            received = yield x * factor
            while received is not None:
                received = yield x * received
            return "finished"

        assert inspect.isgeneratorfunction(scaled) and scaled.__name__ == "scaled"
        first, second = scaled(2.0), scaled(3.0)
        outputs = [next(first), next(second)]
        recorded = x * 5.0
        outputs += [first.send(4.0), second.send(5.0)]
        with ts.no_grad():
            outputs.append(first.send(6.0))
            assert not ts.is_grad_enabled()  # the caller's setting, not the one from before
        assert ts.is_grad_enabled()
        with pytest.raises(StopIteration) as stop:
            first.send(None)
        assert stop.value.value == "finished"
        assert [o.val for o in outputs] == [4.0, 6.0, 8.0, 10.0, 12.0]
        assert [len(ts.graph(o)) for o in outputs] == [1] * 5
        assert len(ts.graph(recorded)) == 2 and child_counts(x) == [1]

    def test_a_generator_gets_throw_and_close_without_recording_and_gives_back_the_setting(self):
        seen = []

        @ts.no_grad()
        def body():
            try:
                while True:
                    try:
                        yield
                    except KeyError:
                        seen.append(("caught", ts.is_grad_enabled()))
            finally:
                seen.append(("finally", ts.is_grad_enabled()))

        @ts.no_grad()
        def failing():
            yield
            raise ZeroDivisionError

        running = body()
        next(running)
        running.throw(KeyError("k"))
        assert ts.is_grad_enabled()
        running.close()
        assert seen == [("caught", False), ("finally", False)] and ts.is_grad_enabled()
        broken = failing()
        next(broken)
        with pytest.raises(ZeroDivisionError):
            next(broken)
        assert ts.is_grad_enabled()

    def test_a_coroutine_runs_without_recording_while_other_tasks_record(self):
        x = ts.Var(2.0)
        steps = []

        @ts.no_grad()
        async def quiet(result):
            for _ in range(2):
                steps.append(("quiet", len(ts.graph(x * 2.0))))
                await asyncio.sleep(0)
            if result is None:
                raise LookupError
            return result

        async def loud():
            for _ in range(2):
                steps.append(("loud", len(ts.graph(x * 2.0))))
                await asyncio.sleep(0)

        async def run():
            outcome = await asyncio.gather(quiet(7), loud(), quiet(None), return_exceptions=True)
            return outcome, ts.is_grad_enabled()

        assert inspect.iscoroutinefunction(quiet)
        (value, _, error), enabled = asyncio.run(run())
        assert value == 7 and isinstance(error, LookupError) and enabled
        assert steps == [("quiet", 1), ("loud", 2), ("quiet", 1)] * 2

    def test_an_async_generator_runs_without_recording_between_its_callers_steps(self):
        @ts.no_grad()
        async def stream():
            for _ in range(2):
                await asyncio.sleep(0)
                yield ts.is_grad_enabled()

        async def run():
            return [(inside, ts.is_grad_enabled()) async for inside in stream()]

        assert inspect.isasyncgenfunction(stream)
        assert asyncio.run(run()) == [(False, True), (False, True)]
