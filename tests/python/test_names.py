"""Knot, rock-type and belay-device names as the functions that take them see them.

The names reach Python only through the knot, abrasion and belay functions.
"""
import pytest

import tervalo._nativecore as m

# Refused knot names and how the message shows them; every function taking a knot refuses these.
UNKNOWN_KNOTS = [
    ("", '""'),
    ("BOWLIN", '"BOWLIN"'),
    (" bowline", '" bowline"'),
    ("bowline ", '"bowline "'),
    ("bow line", '"bow line"'),
    ("figure-8", '"figure-8"'),
    ("figure_eight", '"figure_eight"'),
    ("figure8", '"figure8"'),
    ("bowline\t", '"bowline\\t"'),
    ("bow\tline", '"bow\\tline"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("back\\slash", '"back\\\\slash"'),
    ('say "hi"\\', '"say \\"hi\\"\\\\"'),
    ("it's", "\"it's\""),
    ("nul\0", '"nul\\0"'),
    ("bell\x07", '"bell\\u{7}"'),
    ("BOWL\u0130NE", '"BOWL\u0130NE"'),  # dotted capital I: refused, shown as itself
    ("e\u0301", '"e\\u{301}"'),  # combining acute accent
    ("\u00e9", '"\u00e9"'),
]


def knot(name):
    return m.compute_knot_strength_factor(name, 10.0)


def rock(name):
    return m.compute_abrasion_increment(name, 2.0, 1.5, 0.5)


def device(name):
    return m.compute_dynamic_belay_reduction(80.0, 70.0, name, True, False)


KNOT_ALIASES = [
    ("figure_eight_retrace", ["figure8_retrace", "figure_8", "FIGURE_8", "Figure8_Retrace"]),
    ("figure_eight_on_bight", ["figure8_on_bight", "FIGURE_EIGHT_ON_BIGHT"]),
    ("bowline", ["BOWLINE", "bOwLiNe"]),
    ("clove_hitch", ["Clove_Hitch"]),
    ("munter_hitch", ["munter", "MUNTER"]),
    ("double_fishermans", ["double_fishermans_bend", "Double_Fishermans"]),
    ("overhand_on_bight", ["overhand", "OVERHAND"]),
    ("alpine_butterfly", ["butterfly", "Butterfly"]),
]


@pytest.mark.parametrize("canonical, aliases", KNOT_ALIASES)
def test_knot_names_accepted(canonical, aliases):
    for alias in aliases:
        assert knot(alias) == knot(canonical), alias


@pytest.mark.parametrize("name, shown", UNKNOWN_KNOTS)
def test_unknown_knot_message(name, shown):
    with pytest.raises(ValueError) as info:
        knot(name)
    assert str(info.value) == "unknown knot type: " + shown


def test_cord_anchor_uses_the_same_knot_lookup():
    f = m.compute_cord_anchor_strength
    assert f(20.0, "OVERHAND", 3, 7.0) == f(20.0, "overhand_on_bight", 3, 7.0)


def test_knot_arguments_convert_before_lookup():
    with pytest.raises(TypeError, match=r"^argument 'diameter_mm'"):
        m.compute_knot_strength_factor("no such knot", "ten")
    with pytest.raises(TypeError, match=r"^argument 'knot'.*'str'"):
        m.compute_knot_strength_factor(b"bowline", 10.0)


def test_rock_names():
    for canonical in ("granite", "limestone", "sandstone", "basalt", "ice"):
        assert rock(canonical.upper()) == rock(canonical)
    assert rock("Ice") == rock("ice")
    for refused, shown in [("granite\n", '"granite\\n"'), ("granit\u00e9", '"granit\u00e9"'),
                           ("", '""'), ("munter", '"munter"')]:
        with pytest.raises(ValueError) as info:
            rock(refused)
        assert str(info.value) == "unknown rock type: " + shown


def test_device_names():
    for canonical, alias in [("giga_jul", "GigaJul"), ("giga_jul", "GIGA_JUL"),
                             ("click_up", "clickup"), ("i_device", "IDevice"), ("atc", "ATC")]:
        assert device(alias) == device(canonical)
    for refused in ("mega_jul", "reverso guide", "munter_hitch", ""):
        with pytest.raises(ValueError) as info:
            device(refused)
        assert str(info.value).startswith("unknown belay device: \"")


def test_munter_is_in_both_tables():
    assert knot("munter") == knot("munter_hitch")
    assert device("munter") == device("MUNTER")
