"""Builds a small scalar expression, back-propagates through it and prints every gradient."""

import tessaly as ts

x = ts.Var(0.5)
w = ts.Var(-1.5)
b = ts.Var(2.0)

# A one-neuron model with a squared error against the target 1.0.
prediction = (w * x + b).tanh()
loss = (prediction - 1.0) ** 2

ts.backward(loss)  # seeds loss.grad with 1.0 and back-propagates

print("prediction:", prediction)
print("loss:      ", loss)
for name, var in [("x", x), ("w", w), ("b", b)]:
    print(f"d loss / d {name} = {var.grad:+.6f}")
