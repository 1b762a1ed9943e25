"""The call frame as a Python caller sees it: loading, binding, conversion, errors."""
import inspect
import math
import re

import numpy as np
import pytest

import tervalo._nativecore as m
from watched_child import SANITIZED, Child, child_env

ALL = [
    # rope physics
    "compute_fall_factor", "compute_impact_force_uiaa", "compute_force_curve",
    "compute_elongation", "compute_diameter_under_load", "compute_energy_budget",
    "apply_wet_modifier", "apply_temperature_modifier", "compute_stiffness_from_spec",
    "EnergyBudget", "HaulSystem", "HaulResult", "compute_static_elongation_under_weight",
    "compute_top_rope_impact", "compute_rappel_load", "compute_haul_system_force",
    # anchors
    "resolve_anchor_forces_2d", "sliding_x_distribution", "quad_anchor_distribution",
    "cordelette_distribution", "simulate_component_failure", "compute_anchor_load_sweep",
    "FailureResult",
    # sweeps
    "batch_sweep_fall_factors", "batch_sweep_rope_out", "parallel_force_curves",
    "sweep_climber_height",
    # world classes
    "FailureEvent", "SimFrame", "SimFrameData", "PyTervaloWorld", "PendulumResult",
    # rope pairs, knots, wear, risk, belay
    "compute_twin_rope_forces", "compute_half_rope_forces", "compute_knot_strength_factor",
    "compute_cord_anchor_strength", "compute_abrasion_increment", "accumulate_sheath_wear",
    "compute_fall_probability", "compute_cumulative_risk", "compute_daily_exposure",
    "compute_dynamic_belay_reduction", "PySheathCondition", "PyCumulativeRisk",
    "PyDailyExposureReport",
    # nonlinear rope, route friction, two-body catch
    "NonlinearRope", "calibrate_nonlinear_rope", "compute_impact_force_nonlinear",
    "compute_force_curve_nonlinear", "RouteFriction", "capstan_tension_ratio",
    "compute_route_friction", "route_transmission_fraction", "TwoBodyResult",
    "simulate_two_body_fall",
]


def test_module_docstring_and_all():
    assert m.__doc__.splitlines() == [
        "tervalo._nativecore",
        "",
        "Accelerated physics core of the tervalo library.",
        "Do not import this module directly \u2014 use the public Python API instead.",
    ]
    assert m.__all__ == ALL
    for name in m.__all__:
        assert getattr(m, name).__name__ == name
    assert sum(isinstance(getattr(m, n), type) for n in ALL) == 15
    assert sum(not isinstance(getattr(m, n), type) for n in ALL) == 40
    own = {k for k in vars(m) if not k.startswith("__")}
    assert own == set(ALL)


def test_text_signatures():
    assert str(inspect.signature(m.compute_impact_force_uiaa)) == (
        "(mass_kg, fall_factor, rope_stiffness_kn, belay_friction)"
    )
    assert m.compute_fall_factor.__doc__.startswith("Compute UIAA fall factor")
    assert m.compute_fall_factor.__module__ == "tervalo._nativecore"
    assert m.compute_fall_factor.__name__ == "compute_fall_factor"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1.0,), {}, "compute_fall_factor() missing 1 required positional argument: 'rope_out'"),
        ((), {}, "compute_fall_factor() missing 2 required positional arguments: "
                 "'fall_distance' and 'rope_out'"),
        ((1.0, 2.0, 3.0), {}, "compute_fall_factor() takes 2 positional arguments but 3 were given"),
        ((1.0, 2.0), {"x": 1}, "compute_fall_factor() got an unexpected keyword argument 'x'"),
        ((1.0,), {"fall_distance": 1.0, "x": 1},
         "compute_fall_factor() got multiple values for argument 'fall_distance'"),
        ((1.0,), {"x": 1, "fall_distance": 1.0},
         "compute_fall_factor() got an unexpected keyword argument 'x'"),
        (("a", 2.0), {}, "argument 'fall_distance': must be real number, not str"),
        ((None, 2.0), {}, "argument 'fall_distance': must be real number, not NoneType"),
        ((1.0, [2.0]), {}, "argument 'rope_out': must be real number, not list"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        m.compute_fall_factor(*args, **kwargs)
    assert str(info.value) == message


def test_three_missing_names_use_serial_comma():
    with pytest.raises(TypeError) as info:
        m.compute_diameter_under_load()
    assert str(info.value) == (
        "compute_diameter_under_load() missing 3 required positional arguments: "
        "'nominal_diameter_mm', 'sheath_percentage', and 'applied_force_kn'"
    )


def test_keywords_positional_mix():
    assert m.compute_fall_factor(rope_out=2.0, fall_distance=3.0) == 1.5
    assert m.compute_fall_factor(3.0, rope_out=2.0) == 1.5
    with pytest.raises(TypeError, match="unexpected keyword argument 'Rope_out'"):
        m.compute_fall_factor(3.0, Rope_out=2.0)


def test_keyword_names_made_at_run_time_bind_like_literal_ones():
    # Names built at run time, or a str subclass, are other objects than the interned names
    # a call site uses, and must still bind by their text with the same messages.
    class Name(str):
        pass

    params = ["mass_kg", "fall_factor", "rope_stiffness_kn", "belay_friction"]
    values = [80.0, 0.4, 20.0, 0.35]
    expected = m.compute_impact_force_uiaa(*values)
    for make in (lambda p: "".join(list(p)), Name):
        names = [make(p) for p in params]
        assert all(n is not p for n, p in zip(names, params))
        assert m.compute_impact_force_uiaa(**dict(zip(reversed(names), reversed(values)))) == expected
        assert m.compute_impact_force_uiaa(80.0, 0.4, **{names[2]: 20.0, names[3]: 0.35}) == expected
        with pytest.raises(TypeError) as info:
            m.compute_impact_force_uiaa(80.0, **{names[0]: 80.0})
        assert str(info.value) == ("compute_impact_force_uiaa() got multiple values for "
                                   "argument 'mass_kg'")
        with pytest.raises(TypeError) as info:
            m.compute_impact_force_uiaa(*values, **{make("mass_kgs"): 1.0})
        assert str(info.value) == ("compute_impact_force_uiaa() got an unexpected keyword "
                                   "argument 'mass_kgs'")


# A keyword value whose conversion empties the dict it came in, of which it was the only entry
# holding it: a ** call hands the callee the one dict it built. Developer mode overwrites freed
# memory, so a value read after it was freed (its type, named in the error or the warning)
# ends the child at once.
KEYWORD_DICT_EMPTIED = r"""
import gc, json
import tervalo._nativecore as m

class Half(float):
    pass

class Emptying:
    __slots__ = ("value",)
    def __init__(self, value):
        self.value = value
    def __float__(self):
        for owner in gc.get_referrers(self):
            if isinstance(owner, dict):
                owner.clear()
        return self.value

w = m.PyTervaloWorld(9.81)
calls = [lambda v: m.PyTervaloWorld(**{"gravity": Emptying(v)}),
         lambda v: w.step(**{"dt": Emptying(v)}),
         lambda v: m.compute_fall_factor(**{"fall_distance": Emptying(v), "rope_out": 2.0})]
outcomes = []
for call in calls:
    for value in (Half(0.5), "x"):
        try:
            call(value)
            outcomes.append("returned")
        except TypeError as e:
            outcomes.append(str(e))
print(json.dumps(outcomes))
"""


def test_a_keyword_value_is_held_while_it_is_converted():
    returned_non_float = "Emptying.__float__ returned non-float (type str)"
    assert Child(KEYWORD_DICT_EMPTIED, env=child_env(PYTHONDEVMODE="1")).result() == [
        "returned", f"argument 'gravity': {returned_non_float}",
        "returned", f"argument 'dt': {returned_non_float}",
        "returned", f"argument 'fall_distance': {returned_non_float}",
    ]


class FloatLike:
    def __float__(self):
        return 2.0


class IndexLike:
    def __index__(self):
        return 4


class BadFloat:
    def __float__(self):
        raise ValueError("boom")


def test_float_conversion_accepts_anything_with_a_float_value():
    assert m.compute_fall_factor(1, 2) == 0.5
    assert m.compute_fall_factor(True, 2) == 0.5
    assert m.compute_fall_factor(FloatLike(), 4.0) == 0.5
    assert m.compute_fall_factor(IndexLike(), 8.0) == 0.5
    assert m.compute_fall_factor(np.float32(1.0), np.int64(2)) == 0.5
    with pytest.raises(OverflowError):
        m.compute_fall_factor(10**400, 1.0)
    with pytest.raises(ValueError, match="boom"):
        m.compute_fall_factor(BadFloat(), 1.0)


def test_conversion_stops_at_first_failing_argument():
    seen = []

    class Spy:
        def __float__(self):
            seen.append(1)
            return 1.0

    with pytest.raises(TypeError, match="argument 'fall_factor'"):
        m.compute_impact_force_uiaa(Spy(), "x", Spy(), Spy())
    assert seen == [1]


def test_type_error_cause_is_kept_but_subclass_is_not_wrapped():
    class MyTypeError(TypeError):
        pass

    class Raises:
        def __init__(self, exc):
            self.exc = exc

        def __float__(self):
            raise self.exc

    cause = KeyError("root")
    err = TypeError("inner")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        m.compute_fall_factor(Raises(err), 1.0)
    assert str(info.value) == "argument 'fall_distance': inner"
    assert info.value.__cause__ is cause

    with pytest.raises(MyTypeError) as info:
        m.compute_fall_factor(Raises(MyTypeError("sub")), 1.0)
    assert str(info.value) == "sub"


@pytest.mark.parametrize(
    "value, message",
    [
        (1, "argument 'is_wet': 'int' object is not an instance of 'bool'"),
        (0, "argument 'is_wet': 'int' object is not an instance of 'bool'"),
        (None, "argument 'is_wet': 'None' is not an instance of 'bool'"),
        ("yes", "argument 'is_wet': 'str' object is not an instance of 'bool'"),
        (np.int64(1), "argument 'is_wet': 'int64' object is not an instance of 'bool'"),
    ],
)
def test_yes_no_refuses_everything_but_bools(value, message):
    with pytest.raises(TypeError) as info:
        m.apply_wet_modifier(8.0, value)
    assert str(info.value) == message


def test_yes_no_accepts_numpy_booleans():
    assert m.apply_wet_modifier(8.0, np.bool_(True)) == m.apply_wet_modifier(8.0, True)
    assert m.apply_wet_modifier(8.0, np.bool_(False)) == 8.0
    assert m.apply_wet_modifier(8.0, np.array([True])[0]) == m.apply_wet_modifier(8.0, True)


def test_results_are_new_floats():
    r = m.compute_impact_force_uiaa(80.0, 1.0, 20.0, 0.0)
    assert type(r) is float
    assert math.isclose(r, 6.4424, abs_tol=1e-4)


CLASSES = [getattr(m, n) for n in m.__all__ if isinstance(getattr(m, n), type)]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_are_final_and_have_no_instance_dict(cls):
    assert cls.__module__ == "tervalo._nativecore"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)
    if cls.__name__ != "PyTervaloWorld":
        with pytest.raises(TypeError):
            cls()


# An object of each class with methods; the methods are reached through it.
INSTANCES = {
    "HaulSystem": lambda: m.HaulSystem.ThreeToOne,
    "SimFrameData": lambda: m.PyTervaloWorld(9.81).step_n(1, 0.1),
    "PyTervaloWorld": lambda: m.PyTervaloWorld(9.81),
    "NonlinearRope": lambda: m.calibrate_nonlinear_rope(9.0, 33.0, 80.0),
}


def callables():
    """Every function, method and constructor of the module, as a caller reaches it."""
    for name in m.__all__:
        obj = getattr(m, name)
        if not isinstance(obj, type):
            yield name, obj
            continue
        if obj.__text_signature__ is not None:
            yield name, obj
        methods = [a for a, v in vars(obj).items()
                   if callable(v) and not a.startswith("_") and not isinstance(v, obj)]
        if methods:
            assert name in INSTANCES, f"{name} has methods and no instance to call them on"
            instance = INSTANCES[name]()
            yield from ((f"{name}.{a}", getattr(instance, a)) for a in methods)


def refusal(f, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    return str(info.value)


def test_the_names_shown_are_the_names_keywords_bind():
    # Each call below is refused while its arguments are bound, before any is converted, so
    # nothing runs; "multiple values" proves a keyword reaches the slot of the shown position.
    seen = set()
    for name, f in callables():
        params = list(inspect.signature(f).parameters.values())
        if not isinstance(f, type) and "." not in name:
            assert params, name
        n = len(params)
        required = [p.name for p in params if p.default is inspect.Parameter.empty]
        for i, p in enumerate(params):
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, (name, p.name)
            message = refusal(f, *[object()] * (i + 1), **{p.name: object()})
            assert message.endswith(f"got multiple values for argument '{p.name}'"), (name, message)
        message = refusal(f, no_such_parameter=object())
        assert message.endswith("got an unexpected keyword argument 'no_such_parameter'"), name
        message = refusal(f, *[object()] * (n + 1))
        takes = f"takes {n}" if len(required) == n else f"takes from {len(required)} to {n}"
        assert takes + " positional argument" in message, (name, message)
        if required:
            message = refusal(f)
            assert re.findall(r"'(\w+)'", message.partition(": ")[2]) == required, (name, message)
        seen.add(name)
    assert {"PyTervaloWorld", "PyTervaloWorld.step_n", "simulate_two_body_fall"} <= seen


# A daemon thread blocked in Python code that one of our calls runs, while the interpreter exits.
# The thread wakes every millisecond and asks for the lock again; once finalisation has begun,
# the interpreter ends it there with pthread_exit, whose unwind goes through our frames.
DAEMON_AT_EXIT = r"""
import collections, sys, threading, time
import tervalo._nativecore as m

inside = threading.Event()

def block(*_):
    inside.set()
    while True:
        time.sleep(0.001)

class Slow:
    __float__ = __index__ = block

class SlowList(collections.UserList):
    def __iter__(self):
        yield 0.5
        block()

class Dropped:  # its finaliser runs when the call lets go of it
    def __float__(self):
        return 0.5
    def __del__(self):
        block()

class Fresh(collections.UserList):  # hands out items that only the call holds
    def __iter__(self):
        for _ in range(2):
            yield Dropped()

class SlowExit:  # keeps finalisation going while the thread wakes in it
    def __del__(self):
        time.sleep(0.05)

world = m.PyTervaloWorld(9.81)
calls = {
    "function": lambda: m.compute_impact_force_uiaa(Slow(), 0.5, 20.0, 0.3),
    "constructor": lambda: m.PyTervaloWorld(Slow()),
    "method": lambda: m.calibrate_nonlinear_rope(9.0, 33.0, 80.0).force_at_strain(Slow()),
    "world method": lambda: world.step(Slow()),
    "comparison": lambda: m.HaulSystem.ThreeToOne == Slow(),
    "sweep argument": lambda: m.batch_sweep_fall_factors(80.0, SlowList([0.5] * 8), 20.0, 0.3),
    "finaliser": lambda: m.batch_sweep_fall_factors(80.0, Fresh(), 20.0, 0.3),
}
keep = SlowExit()
threading.Thread(target=calls[sys.argv[1]], daemon=True).start()
inside.wait()
"""


@pytest.mark.parametrize("call", ["function", "constructor", "method", "world method",
                                  "comparison", "sweep argument", "finaliser"])
def test_interpreter_exit_ends_a_daemon_thread_inside_a_call_cleanly(call):
    child = Child(DAEMON_AT_EXIT, call)
    child.finish()
    assert "internal fault" not in child.proc.stderr.read()


# The module made in a fresh process with each allocation of its making refused in turn, one per
# attempt: the classes made before the refusal are kept, the rest are made by a later attempt.
MODULE_UNDER_REFUSED_ALLOCATIONS = r"""
import collections, importlib.util, json, _testcapi
spec = importlib.util.find_spec("tervalo._nativecore")
outcomes = collections.Counter()
for n in range(1000):
    module = importlib.util.module_from_spec(spec)
    _testcapi.set_nomemory(n, n + 1)
    try:
        spec.loader.exec_module(module)
        outcomes["made"] += 1
    except BaseException as e:
        outcomes[type(e).__name__] += 1
    finally:
        _testcapi.remove_mem_hooks()
print(json.dumps(outcomes))
"""


def test_an_allocation_refused_while_the_module_is_made_is_a_memory_error():
    pytest.importorskip("_testcapi")
    outcomes = Child(MODULE_UNDER_REFUSED_ALLOCATIONS).result()
    assert set(outcomes) == {"made", "MemoryError"}, outcomes


# Arguments made first, then an address-space limit that leaves no room for their native
# copies: the allocation fails inside the call, where no budget was asked.
ALLOCATION_FAILS_INSIDE = """
import resource, tervalo._nativecore as m
w = m.PyTervaloWorld(9.81)
floats = [0.5] * 4_000_000
contacts = [((0.0, 0.0, 0.0), 1.0)] * 4_000_000
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), resource.RLIM_INFINITY))
for call in (lambda: m.batch_sweep_fall_factors(80.0, floats, 20.0, 0.3),
             lambda: w.set_rope_edge_contacts(contacts)):
    try:
        call()
        print("no refusal")
    except BaseException as e:
        print(type(e).__name__, str(e))
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")
def test_an_allocation_failing_inside_a_call_is_a_memory_error_naming_the_call():
    child = Child(ALLOCATION_FAILS_INSIDE)
    for call in ("batch_sweep_fall_factors", "PyTervaloWorld.set_rope_edge_contacts"):
        assert child.line() == f"MemoryError {call}: the memory it asked for could not be allocated"
    child.finish()


# A signal handler empties or shortens a long list argument at the first poll of its conversion
# (the 4096th item). The signal is set pending by an operation that runs no Python code, so the
# interpreter leaves its handler to that poll instead of running it at once. The list's items
# are mapped on their own, so a read past the new end finds no memory.
LIST_CHANGED_BY_A_HANDLER = r"""
import _thread, functools, json, signal, sys
import tervalo._nativecore as m

N = 5_000_000
reader, change = sys.argv[1], sys.argv[2]
items = {"floats": [10.0] * N,
         "bolts": [(0.0, 0.0), (1.0, 0.0)] * (N // 2),
         "contacts": [((0.0, 10.0, 0.0), 1.0)] * N}[reader]
slings = [1.0] * N
w = m.PyTervaloWorld(9.81)
w.add_rope([0, 10, 0], [0, 9, 0], 1.0, 0.065, 0.25, 50.0, 5.0)
call = {"floats": "m.route_transmission_fraction(items, 0.3)",
        "bolts": "m.resolve_anchor_forces_2d(items, slings, 10.0, 0.0)",
        "contacts": "w.set_rope_edge_contacts(items)"}[reader]

class Trip:  # -trip sets the signal pending from C, with no Python frame that would handle it
    __neg__ = functools.partial(_thread.interrupt_main, signal.SIGUSR1)

seen = []
def handler(*_):
    seen.append(len(items))
    if change == "cleared":
        items.clear()
    else:
        del items[100:]
signal.signal(signal.SIGUSR1, handler)
trip = Trip()
try:
    outcome = type(eval(f"(-trip, {call})")[1]).__name__
except Exception as e:
    outcome = f"{type(e).__name__}: {e}"
print(json.dumps([outcome, seen]))
"""


@pytest.mark.parametrize("change", ["cleared", "shortened"])
@pytest.mark.parametrize("reader, outcome", [
    ("floats", "float"),
    # The bolts read before the change no longer match the slings.
    ("bolts", "ValueError: sling_lengths must have the same length as bolt_positions"),
    ("contacts", "NoneType"),
])
def test_a_list_changed_by_a_handler_while_it_is_read_ends_where_it_now_ends(reader, outcome,
                                                                            change):
    assert Child(LIST_CHANGED_BY_A_HANDLER, reader, change).result() == [outcome, [5_000_000]]
