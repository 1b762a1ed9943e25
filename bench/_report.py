"""The one line each benchmark figure is printed on: the figure, its target, met or missed."""
import operator

_TESTS = {"<=": operator.le, "<": operator.lt, ">=": operator.ge, ">": operator.gt}


def target_line(label, value, op, target, unit="x", digits=2):
    """Prints "  label: 0.56x  (target <= 1.00x)  met" and returns whether the target was met."""
    met = _TESTS[op](value, target)
    print(f"  {label}: {value:.{digits}f}{unit}  (target {op} {target:.{digits}f}{unit})  "
          f"{'met' if met else 'missed'}")
    return met
