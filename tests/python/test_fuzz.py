"""Every module function under random argument kinds and values: only the documented
exceptions come out, with messages of the documented forms, and nothing crashes."""
import inspect
import math
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tervalo._nativecore as m

FUNCTIONS = [n for n in m.__all__ if not isinstance(getattr(m, n), type)]

VALUE_MESSAGES = [
    r"expected a sequence of length 3 \(got \d+\)",
    r"expected tuple of length \d+, but got tuple of length \d+",
    r"unknown (knot type|rock type|belay device|style): \".*\"",
    r"rope_out must be > 0",
    r"rope_out values must be > 0",
    r"steps must be > 0",
    r"active_rope must be 0 or 1",
    r"bolt_forces and bolt_mbs must have the same length",
    r"bolt_positions must not be empty",
    r"sling_lengths must have the same length as bolt_positions",
    r"climber_tension_kn and mu must be >= 0",
    r"masses, climber_side_rope_m and rope_stiffness_kn must be > 0",
    r"impact_force_kn > 0, 1 <= dynamic_elongation_pct <= 60, mass_kg > 0 required",
    r"spec inconsistent: derived initial stiffness non-positive",
    r"'utf-8' codec can't encode .*",  # a lone surrogate in a name
    r"boom",  # raised by the argument objects below
]
TYPE_MESSAGES = [
    r"argument '\w+': .+",
    r"[\w.]+\(\) (takes (from )?\d+ (to \d+ )?positional arguments? but \d+ (was|were) given"
    r"|missing \d+ required positional arguments?: .+"
    r"|got an unexpected keyword argument '\w+'"
    r"|got multiple values for argument '\w+')",
]


class Raises:
    """An argument whose conversion runs caller code that fails."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        raise self.exc


class FloatAndIndex:
    def __float__(self):
        return 2.5

    def __index__(self):
        return 3


SPECIAL_FLOATS = [0.0, -0.0, math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 1e-300]
NAMES = ["bowline", "BOWLINE", "granite", "Ice", "atc", "grigri", "munter", "sport", "trad",
         "figure8_on_bight", "", "bow line", "bowl\u0131ne", "e\u0301", "a\tb\"c\\", "\x00",
         "\ud800", "\u200b", "\U0001f9d7"]

floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                   st.floats(-1e3, 1e3), st.sampled_from(SPECIAL_FLOATS))
ints = st.one_of(st.integers(-3, 40), st.sampled_from([2**31, 2**32, 2**63, 2**64, -2**63, 10**30]))
scalars = st.one_of(floats, ints, st.booleans(), st.none(), st.sampled_from(NAMES),
                    st.text(max_size=6), st.sampled_from([np.float64(1.5), np.int32(2),
                                                         np.bool_(True), b"x"]))
points = st.one_of(st.tuples(floats, floats), st.tuples(floats, floats, floats),
                   st.lists(floats, min_size=0, max_size=4))
items = st.one_of(scalars, points,
                  st.tuples(points, floats),
                  st.tuples(*[floats] * 6), st.tuples(*[floats] * 5))
values = st.one_of(
    scalars,
    points,
    st.lists(items, max_size=6),
    st.lists(floats, max_size=8).map(tuple),
    st.lists(st.tuples(floats, ints), max_size=4),
    st.lists(st.tuples(floats, floats), max_size=4),
    st.lists(floats, max_size=8).map(np.array),
    st.sampled_from([getattr(m, "HaulSystem", None), Raises(ValueError("boom")),
                     Raises(TypeError("boom")), FloatAndIndex(), set(), {}, object(), []]),
    st.sampled_from([getattr(m.HaulSystem, n) for n in ("ThreeToOne", "FiveToOne", "SixToOne",
                                                        "Piggyback")]
                    if hasattr(m, "HaulSystem") else [None]),
)


def check_outcome(call, value_messages=VALUE_MESSAGES, also=()):
    """Runs call; an exception must be a documented one with a message of its form. `also`
    holds (class, check) pairs for further documented exceptions."""
    try:
        result = call()
    except TypeError as e:
        assert any(re.fullmatch(p, str(e), re.S) for p in TYPE_MESSAGES), str(e)
    except ValueError as e:
        assert any(re.fullmatch(p, str(e), re.S) for p in value_messages), str(e)
    except (OverflowError, MemoryError):
        pass
    except BaseException as e:
        if not any(isinstance(e, cls) and ok(e) for cls, ok in also):
            raise
    else:
        repr(result)


@pytest.mark.parametrize("name", FUNCTIONS)
@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_functions_take_any_arguments(name, data):
    fn = getattr(m, name)
    params = list(inspect.signature(fn).parameters)
    n = len(params)
    shape = data.draw(st.sampled_from(["exact", "exact", "exact", "fewer", "more", "keywords"]))
    if shape == "fewer":
        args = data.draw(st.lists(values, max_size=max(n - 1, 0)))
        check_outcome(lambda: fn(*args))
    elif shape == "more":
        args = data.draw(st.lists(values, min_size=n + 1, max_size=n + 2))
        check_outcome(lambda: fn(*args))
    elif shape == "keywords":
        names = data.draw(st.lists(st.sampled_from(params + ["x", "Mass_kg"]), max_size=n + 1))
        kwargs = {k: data.draw(values) for k in names}
        args = data.draw(st.lists(values, max_size=n))
        check_outcome(lambda: fn(*args, **kwargs))
    else:
        args = [data.draw(values) for _ in params]
        check_outcome(lambda: fn(*args))
