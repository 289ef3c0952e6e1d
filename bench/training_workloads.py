"""The workloads of compiled_comparison.py, defined once for every library that runs them (this
file is imported in the project's virtualenv and in PyTorch's, so it needs only numpy and
scikit-learn)."""

import os

import numpy as np

# Digits: the main example's network and training (see digits_training.py).
DIGITS_SIZES, DIGITS_LR, DIGITS_BATCH = (64, 64, 10), 0.005, 32

# Two moons: micrograd's demo MLP, trained by MSE against the -1/+1 labels with plain SGD.
MOONS_SIZES, MOONS_LR = (2, 16, 16, 1), 0.05

# A wider network on synthetic rows: one epoch of 938 steps.
WIDE_SIZES, WIDE_ROWS, WIDE_LR, WIDE_BATCH, WIDE_SEED = (784, 128, 10), 60_000, 1e-3, 64, 0

# Prediction with the digits network.
PREDICT_ROWS = 100_000


def digits():
    """The 1,437 training images (64 features scaled to [0, 1]) and their labels 0-9."""
    from digits_training import split

    x_train, _, y_train, _ = split()
    return x_train, y_train


def moons():
    """100 two-moons points and their labels as floats -1.0 / +1.0."""
    import moons_mlp

    X, y = moons_mlp.moons()
    return X, y.astype(np.float64)


def make_wide_rows():
    """Standard normal features; each label is the largest output of a fixed random linear
    teacher, so the classes are learnable and about equally frequent."""
    rng = np.random.default_rng(WIDE_SEED)
    X = rng.standard_normal((WIDE_ROWS, WIDE_SIZES[0]))
    teacher = rng.standard_normal((WIDE_SIZES[0], WIDE_SIZES[-1]))
    return X, np.argmax(X @ teacher, axis=1)


# Made once by the parent and read by every worker: a matrix product's last bits depend on the
# BLAS build, and a label near a tie could differ between the two virtualenvs' numpy.
def save_wide_rows(directory):
    X, labels = make_wide_rows()
    np.save(os.path.join(directory, "wide_x.npy"), X)
    np.save(os.path.join(directory, "wide_labels.npy"), labels)


def load_wide_rows(directory):
    return (np.load(os.path.join(directory, "wide_x.npy")),
            np.load(os.path.join(directory, "wide_labels.npy")))


def prediction_rows():
    """The 1,797 digit images repeated to PREDICT_ROWS rows."""
    from sklearn.datasets import load_digits

    return np.resize(load_digits().data / 16.0, (PREDICT_ROWS, DIGITS_SIZES[0]))
