# Each function takes a Var or a Matrix (by keyword `var` or `matrix`) and returns the same kind.

from typing import overload

from _tessaly import Matrix, Var

@overload
def sin(var: Var) -> Var:
    """Take the sine of a variable."""
@overload
def sin(matrix: Matrix) -> Matrix:
    """Take the sine of each variable in a matrix."""

@overload
def cos(var: Var) -> Var:
    """Take the cosine of a variable."""
@overload
def cos(matrix: Matrix) -> Matrix:
    """Take the cosine of each variable in a matrix."""

@overload
def tan(var: Var) -> Var:
    """Take the tangent of a variable."""
@overload
def tan(matrix: Matrix) -> Matrix:
    """Take the tangent of each variable in a matrix."""

@overload
def sec(var: Var) -> Var:
    """Take the secant of a variable."""
@overload
def sec(matrix: Matrix) -> Matrix:
    """Take the secant of each variable in a matrix."""

@overload
def csc(var: Var) -> Var:
    """Take the cosecant of a variable."""
@overload
def csc(matrix: Matrix) -> Matrix:
    """Take the cosecant of each variable in a matrix."""

@overload
def cot(var: Var) -> Var:
    """Take the cotangent of a variable."""
@overload
def cot(matrix: Matrix) -> Matrix:
    """Take the cotangent of each variable in a matrix."""

@overload
def log(var: Var) -> Var:
    """Take the natural logarithm ln(x) of a variable."""
@overload
def log(matrix: Matrix) -> Matrix:
    """Take the natural logarithm ln(x) of each variable in a matrix."""

@overload
def exp(var: Var) -> Var:
    """Get the exponential value exp(var) of a variable."""
@overload
def exp(matrix: Matrix) -> Matrix:
    """Get the exponential value exp(var) of each variable in a matrix."""

@overload
def abs(var: Var) -> Var:
    """Take the absolute value |x| of a variable."""
@overload
def abs(matrix: Matrix) -> Matrix:
    """Take the absolute value |x| of each variable in a matrix."""
