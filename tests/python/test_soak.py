"""A long recorded world run with ropes, gear failures and edge contacts: memory stays
bounded and every reading is finite."""
import gc
import math

import pytest

import tervalo._nativecore as m
from watched_child import SANITIZED, rss_bytes

pytestmark = pytest.mark.skipif(SANITIZED,
                                reason="memory growth is not measurable under AddressSanitizer")


def scene():
    w = m.PyTervaloWorld(9.81)
    w.add_ledge([[-3, 0, -3], [3, 0, -3], [3, 0, 3], [-3, 0, 3]], 0.8)
    w.add_belayer([0.5, 0.9, 0], 75.0, "grigri", True)
    links = w.add_rope([0, 1, 0], [0, 11, 0], 10.0, 0.065, 1.0, 50.0, 5.0)
    # Weak pieces high up, so the fall rips some of them.
    for y, kn in ((3.0, 25.0), (6.0, 4.0), (9.0, 1.5)):
        w.clip_rope_to_gear(int(y) - 1, w.add_bolt([0, y, 0], kn, "expansion"))
    w.add_cam([0.2, 7.5, 0], 8.0, 0.6, [0, -1, 0])
    w.add_climber(links[-1], 80.0)
    w.set_rope_edge_contacts([((0.0, 6.0, 0.0), 0.5), ((0.0, 3.0, 0.0), 1.0)])
    second = w.add_rope([2, 12, 0], [2, 9, 0], 3.0, 0.065, 1.0, 50.0, 5.0)
    w.add_climber(second[-1], 70.0)
    return w


def check_run(run):
    for frame in run.frames:
        assert math.isfinite(frame.anchor_force_kn)
        for point in frame.rope_positions:
            assert all(math.isfinite(c) for c in point)
        assert all(math.isfinite(f) for f in frame.per_gear_forces)
        for event in frame.failures:
            assert event.force_kn > event.mbs_kn
    return sum(len(f.failures) for f in run.frames)


def test_long_recorded_run_is_bounded_and_finite():
    w = scene()
    failures = check_run(w.step_n(480, 1 / 240))  # warm-up: the fall and its failures
    assert failures >= 1
    gc.collect()
    base = rss_bytes()
    for _ in range(40):
        run = w.step_n(240, 1 / 240)
        check_run(run)
        assert len(run.to_json()) > 0
        w.set_rope_edge_contacts([((0.0, 5.0, 0.0), 0.1)])
        del run
    gc.collect()
    assert rss_bytes() - base < 8 << 20
