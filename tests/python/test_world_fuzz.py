"""The world class under random sequences of calls with random and hostile arguments: only
the documented exceptions come out, and the world stays usable."""
import inspect
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tervalo._nativecore as m
from test_fuzz import VALUE_MESSAGES, check_outcome
from test_world import Reenter

W = m.PyTervaloWorld
METHODS = [n for n, v in vars(W).items() if callable(v) and not n.startswith("_")]
WORLD_VALUE_MESSAGES = VALUE_MESSAGES + [r"invalid (rope_handle|gear_handle|gear handle) \d+"]
BORROW_MESSAGES = {"Already borrowed", "Already mutably borrowed"}
REENTERED = []  # the call-back arguments of the current example

SPECIALS = [0.0, -0.0, math.nan, math.inf, -math.inf, -1.0, 1e30]
small = st.floats(-20, 20)
floats = st.one_of(small, st.sampled_from(SPECIALS))
positive = st.one_of(st.floats(0.2, 5.0), st.sampled_from([0.0, math.nan, math.inf, -1.0]))
junk = st.sampled_from([None, "x", "\u0301", b"1", object(), [], {}, set(), 1 + 2j])
point = st.one_of(st.tuples(small, small, small), st.lists(small, min_size=3, max_size=3),
                  st.tuples(floats, floats, floats), st.lists(small, max_size=5), junk)
index = st.one_of(st.integers(0, 12), st.sampled_from([-1, 2**64 - 1, 2**64, 10**6]), junk, small)


# A number whose conversion calls back into the same world; its refusals are kept in `seen`.
def reenter_for(world):
    actions = {
        "step": lambda: world.step(0.001),
        "get_rope_positions": world.get_rope_positions,
        "check_failures": world.check_failures,
        "get_force_at_anchor": world.get_force_at_anchor,
    }
    return st.builds(Reenter, st.integers(0, 3), st.sampled_from(sorted(actions)).map(actions.get))


def argument(world, name):
    reenter = reenter_for(world).map(lambda r: REENTERED.append(r) or r)
    by_name = {
        "start_pos": point, "end_pos": point, "position": point, "pull_out_direction": point,
        "climber_pos": point, "last_piece_pos": point,
        "length_m": st.one_of(st.floats(0, 12), st.sampled_from([math.nan, math.inf, -1.0])),
        "link_length_m": positive,
        "vertices": st.one_of(st.lists(st.tuples(small, small, small), max_size=5), junk),
        "contacts": st.one_of(st.lists(st.tuples(point, floats), max_size=3),
                              st.lists(st.lists(small, max_size=2), max_size=2), junk),
        "rope_handle": index, "gear_handle": index, "handle": index, "rope_link_index": index,
        "n": st.one_of(st.integers(0, 15), st.sampled_from([-1, 2**63, 2**64 - 1]), junk),
        "dt": st.one_of(st.floats(0, 0.05), st.sampled_from(SPECIALS)),
        "bolt_type": st.one_of(st.sampled_from(["glue_in", "expansion", ""]), junk),
        "device": st.one_of(st.sampled_from(["atc", "grigri", "\x00"]), junk),
        "dynamic": st.one_of(st.booleans(), junk, st.just(1)),
    }
    return st.one_of(by_name.get(name, st.one_of(floats, st.floats(0, 100))), junk, reenter)


# Beyond the functions' errors: a refusal let through by an argument's own callback, and the
# fault exception of a rope or face the world refuses.
WORLD_ALSO = [
    (RuntimeError, lambda e: str(e) in BORROW_MESSAGES),
    (BaseException, lambda e: type(e).__name__ == "InternalFault"),
]


def check(call):
    check_outcome(call, WORLD_VALUE_MESSAGES, WORLD_ALSO)


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_random_call_sequences(data):
    REENTERED.clear()
    world = W(data.draw(st.one_of(st.just(9.81), floats)))
    for _ in range(data.draw(st.integers(1, 8))):
        name = data.draw(st.sampled_from(METHODS))
        fn = getattr(world, name)
        params = list(inspect.signature(fn).parameters)
        if data.draw(st.integers(0, 9)) == 0:  # binding errors
            args = data.draw(st.lists(junk, max_size=len(params) + 1))
            kwargs = data.draw(st.dictionaries(st.sampled_from(params + ["x"]), junk, max_size=2))
            check(lambda: fn(*args, **kwargs))
            continue
        args = [data.draw(argument(world, p)) for p in params]
        check(lambda: fn(*args))
    # A call back met only the two access refusals (the actions' own results are no str).
    for r in REENTERED:
        assert {x for x in r.seen if isinstance(x, str)} <= BORROW_MESSAGES
    # Whatever happened, the object is free and answers.
    world.get_rope_positions()
    world.get_force_at_anchor()
    world.check_failures()
    world.step(0.001)
    assert len(world.step_n(2, 0.001).frames) == 2
