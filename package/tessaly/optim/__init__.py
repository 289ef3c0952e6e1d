"""Optimizers over any parameters, and learning-rate schedules (``tessaly.optim.lr_scheduler``)."""

from tessaly.optim import lr_scheduler

__all__ = ["lr_scheduler"]
