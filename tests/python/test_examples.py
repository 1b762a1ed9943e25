"""The example scripts as `make demo` runs them: each finishes cleanly, and where its comments
state a figure, it prints that figure."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def run(script, tmp_path):
    # A fresh interpreter in an empty directory; files an example writes go to tmp_path.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.strip(), "the example prints nothing"
    return done.stdout


def figures(line):
    return [float(x) for x in re.findall(r"-?\d+\.\d+", line)]


def line_with(out, text):
    (line,) = [line for line in out.splitlines() if text in line]
    return line


def lead_fall(out):
    # 3 m above the last bolt with 12 m of rope out.
    assert "fall factor 0.50" in line_with(out, "Fall: 6.0 m on 12.0 m of rope")


def sweeps(out):
    # The climber-height sweep counts the rope to the bolt at 12 m: a climber at 15 m falls
    # 6 m on 12 m, the same peak force as the rope-out sweep's 6 m fall on 12 m.
    rope_out, heights = out.split("Climbing past the last bolt")
    rope_12 = figures(line_with(rope_out, "  12.0 m  "))
    row_15 = figures(line_with(heights, "  15.0 m  "))
    assert row_15[1] == 6.0 and row_15[2] == rope_12[2]
    # Counted to the climber, as in 01: 15 m of rope, factor 0.4.
    assert "fall factor 0.40" in line_with(out, "counted to the climber")


def anchor(out):
    # The leader falls from 2 m above the belay to 2 m below it: 4 m on 2 m of rope.
    fall, rope_out, ff, _ = figures(line_with(out, "peak force on the anchor"))
    assert (fall, rope_out, ff) == (4.0, 2.0, 2.0)
    # The middle piece fails, then the weakest; failed pieces are listed at their strength,
    # and the final loads still add up to the 12 kN.
    assert "FailureResult(failed=[1, 0], cascade=true)" in out
    mbs = figures(line_with(out, "  MBS  "))
    final = figures(line_with(out, "  final  "))
    assert final[:2] == mbs[:2] and final[2] < mbs[2]
    assert final[3] == 12.0 == round(sum(final[:3]), 2)


def world(out):
    # A climber at rest reads its weight, 80 kg x 9.81 m/s^2.
    assert re.search(r"at rest at \d+ s: 0\.785 kN", out)
    # Its joint moves it first: down onto a rope hung straight down, up with links that start
    # apart and are pulled together.
    assert all(v < 0 for v in figures(line_with(out, "its joint, not gravity"))[:3])
    assert all(v > 0 for v in figures(line_with(out, "lift the climber"))[1:4])
    # The pendulum's impact force is 80 kg x its speed / 0.05 s, both printed to 0.01.
    for v, f in re.findall(r"impact_v=(\d+\.\d+)m/s, impact_f=(\d+\.\d+)kN", out):
        assert float(f) == pytest.approx(float(v) * 1.6, abs=0.015)


STATED = {"01_lead_fall.py": lead_fall, "03_sweeps.py": sweeps, "04_anchor.py": anchor,
          "06_world.py": world}


def test_examples_are_found():
    assert set(STATED) <= {p.name for p in EXAMPLES}


@pytest.mark.parametrize("script", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs_and_prints_what_it_states(script, tmp_path):
    out = run(script, tmp_path)
    if script.name in STATED:
        STATED[script.name](out)
