"""Optimizers over any matrices, and learning-rate schedules (``tessaly.optim.lr_scheduler``).

Each optimizer steps through the very update rule of the network optimizer of the same name
(``ts.AdamOptimizer``...), so over a network's parameters with the same settings both give the
same weights, bit for bit.

>>> optimizer = ts.optim.AdamW(model, lr=1e-3, weight_decay=0.01)
>>> schedule = ts.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=50)
"""

from tessaly.optim import lr_scheduler
from tessaly.optim._optimizer import Optimizer
from tessaly.optim._optimizers import SGD, Adagrad, Adam, AdamW, GradientDescent, RMSprop

__all__ = ["Optimizer", "GradientDescent", "SGD", "Adagrad", "RMSprop", "Adam", "AdamW",
           "lr_scheduler"]
