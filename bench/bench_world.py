"""The world (bench/world.cpp): its whole work against the engine's own for the same thing (a
step in five scenes, one add_bolt, one clip), and dropping a world or taking back a stopped rope
against building it."""
from _report import NATIVE_BENCH, native_runs, target_line

# A step's whole work (the memory count and claim, the engine step, the anchor force, the gear
# check) against the engine's step of a twin scene built alike. Our part reads a few bodies per
# step and counts nothing again in a steady scene: a few percent at most, a little more where
# every body moves and the engine's own step per body is small.
STEP_SCENES = [
    ("BM_WorldStepLeadFall", "a 100-link lead fall, 5 bolts clipped", 1.05),
    ("BM_WorldStepCams", "199 cams clipped along a 200-link rope", 1.05),
    ("BM_WorldStepWall", "6,000 bolts on a wall, a 10 m rope hung in front", 1.05),
    ("BM_WorldStepLongRope", "a 3,000-link hanging rope", 1.05),
    ("BM_WorldStepApart", "5,000 moving bodies apart, no gravity", 1.10),
]
# One call against the engine's work for the same thing: add_bolt on a wall growing to 6,000
# bolts against the shape, rigid body and addRigidBody; clip_rope_to_gear against the
# point-to-point constraint and addConstraint. Each target is 1.2x the ratio on the build of
# commit 3afd5ab, before a costly memory check was added, rounded to the nearest 0.05: there
# add_bolt measured 1.13x to 1.21x (1.2 x 1.18 = 1.42), the clip 1.09x to 1.16x
# (1.2 x 1.11 = 1.33), in seven runs each.
ADD_BOLT_TARGET = 1.40
CLIP_TARGET = 1.35
# Teardown and take-back must cost no more than a small share of what building cost: each body
# leaves in time independent of how many pairs overlap it.
TEARDOWN_TARGET = 0.2

if NATIVE_BENCH.exists():
    runs = native_runs("BM_WorldStep")
    print(f"world lead fall (100-link rope, climber, 5 clipped bolts): "
          f"{runs['BM_WorldStepLeadFall']['steps_per_s']:.0f} steps per second")
    print("a step's whole work against the engine's step of the same scene:")
    for name, scene, target in STEP_SCENES:
        target_line(scene, runs[name]["ratio"], "<=", target)
    runs = native_runs("BM_World(AddBolt|Clip)")
    print("one call against the engine's work for the same thing:")
    target_line("add_bolt, a wall growing to 6,000 bolts", runs["BM_WorldAddBolt"]["ratio"],
                "<=", ADD_BOLT_TARGET)
    target_line("clip_rope_to_gear, 2,000 clips onto one bolt", runs["BM_WorldClip"]["ratio"],
                "<=", CLIP_TARGET)
    run = native_runs("BM_WorldTeardown")["BM_WorldTeardown"]
    print("a rope of 6,000 overlapping links (0.5 m links over 10 m):")
    target_line("dropping the world against building it", run["drop_share"], "<=",
                TEARDOWN_TARGET, unit="", digits=3)
    target_line("taking back a stopped rope against building it", run["take_back_share"], "<=",
                TEARDOWN_TARGET, unit="", digits=3)
else:
    print(f"{NATIVE_BENCH} not built: the world's step not measured")
