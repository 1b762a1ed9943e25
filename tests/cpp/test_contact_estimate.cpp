#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "world/contact_estimate.hpp"

namespace tervalo::world {
namespace {

Box box(btVector3 centre, btVector3 half) { return Box{centre - half, centre + half}; }

uint64_t brute_pairs(const std::vector<Box>& boxes) {
    uint64_t pairs = 0;
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j) pairs += overlap(boxes[i], boxes[j]);
    return pairs;
}

TEST(ContactEstimate, OverlapAsTheEngineTestsIt) {
    const Box unit{{0, 0, 0}, {1, 1, 1}};
    struct Case {
        Box other;
        bool overlaps;
    };
    const Case cases[] = {
        {{{0.5f, 0.5f, 0.5f}, {2, 2, 2}}, true},   // partly
        {{{1, 0, 0}, {2, 1, 1}}, true},            // touching faces
        {{{0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}}, true},  // inside
        {{{0, 0, 1.01f}, {1, 1, 2}}, false},       // apart on z alone
        {{{-2, 0, 0}, {-1.5f, 1, 1}}, false},      // apart on x alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(overlap(unit, c.other), c.overlaps);
        EXPECT_EQ(overlap(c.other, unit), c.overlaps);
    }
}

TEST(ContactEstimate, AnUnplaceableBoxOverlapsEverything) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Box lost{{nan, 0, 0}, {nan, 1, 1}};
    widen_box(lost, 0.1f);
    EXPECT_TRUE(overlap(lost, Box{{1e6f, 0, 0}, {1e6f + 1, 1, 1}}));
    EXPECT_TRUE(overlap(lost, Box{{-1e6f, 0, 0}, {-1e6f + 1, 1, 1}}));
    // Reach widens every side.
    Box b{{0, 0, 0}, {1, 1, 1}};
    widen_box(b, 0.25f);
    EXPECT_EQ(b.lo, btVector3(-0.25f, -0.25f, -0.25f));
    EXPECT_EQ(b.hi, btVector3(1.25f, 1.25f, 1.25f));
}

// A scatter of boxes of mixed sizes, some far apart, some piled up, one lost: the sweep finds
// exactly the pairs a comparison of every two finds.
TEST(ContactEstimate, OverlappingPairsAreExactlyThoseOfEveryTwoBoxes) {
    std::vector<Box> boxes;
    uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < 400; ++i) {
        const btVector3 centre(next() * 20, next() * 3, next() * 2);
        const btVector3 half(next() * 0.6f, next() * 0.3f, next() * 0.5f);
        boxes.push_back(box(centre, half));
    }
    for (int i = 0; i < 30; ++i) boxes.push_back(box({5, 1, 1}, {0.1f, 0.1f, 0.1f}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Box lost{{nan, nan, nan}, {nan, nan, nan}};
    widen_box(lost, 0);
    boxes.push_back(lost);

    const uint64_t expected = brute_pairs(boxes);
    EXPECT_GT(expected, 400u);
    EXPECT_EQ(count_pairs(boxes).total(), expected);

    std::vector<Box> none, one{box({0, 0, 0}, {1, 1, 1})};
    EXPECT_EQ(count_pairs(none).total(), 0u);
    EXPECT_EQ(count_pairs(one).total(), 0u);
}

// Static boxes (rock faces among them) pair with no other static box, gear that may fail pairs
// with everything once it is back in, and box-box and mesh pairs gain four points a step where
// other convex pairs gain one: the sweep finds what a comparison of every two finds.
TEST(ContactEstimate, PairsFollowTheBroadphaseFiltersAndShapes) {
    const int fixed_group = btBroadphaseProxy::StaticFilter;
    const int fixed_mask = btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter;
    std::vector<Box> boxes;
    uint32_t seed = 777;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int i = 0; i < 600; ++i) {
        const float x = static_cast<float>(next() % 1000) / 100;
        const float y = static_cast<float>(next() % 100) / 100;
        Box b = box({x, y, 0}, {0.3f, 0.2f, 0.3f});
        b.kind = static_cast<ShapeKind>(next() % 3);
        const uint32_t kind = next() % 3;  // moving, fixed, or fixed gear that may fail
        if (kind != 0) {
            b.group = fixed_group;
            b.mask = fixed_mask;
            b.releasing = kind == 2;
        }
        boxes.push_back(b);
    }
    // A pile of fixed gear at one point and a face over all of it.
    for (int i = 0; i < 300; ++i) {
        Box b = box({5, 0.5f, 0}, {0.01f, 0.01f, 0.01f});
        b.group = fixed_group;
        b.mask = fixed_mask;
        boxes.push_back(b);
    }
    Box face = box({5, 0, 0}, {6, 0.05f, 1});
    face.kind = ShapeKind::mesh;
    face.group = fixed_group;
    face.mask = fixed_mask;
    boxes.push_back(face);

    PairCount expected;
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            Box a = boxes[i], b = boxes[j];
            if (may_pair(a, b)) {
                ++expected.contacts;
                expected.new_points += points_gained(a, b);
                continue;
            }
            for (Box* r : {&a, &b}) {
                if (!r->releasing) continue;
                r->group = btBroadphaseProxy::DefaultFilter;
                r->mask = btBroadphaseProxy::AllFilter;
            }
            expected.cache_only += (boxes[i].releasing || boxes[j].releasing) && may_pair(a, b);
        }
    EXPECT_GT(expected.contacts, 1000u);
    EXPECT_GT(expected.cache_only, 1000u);
    const PairCount counted = count_pairs(boxes);
    EXPECT_EQ(counted.contacts, expected.contacts);
    EXPECT_EQ(counted.new_points, expected.new_points);
    EXPECT_EQ(counted.cache_only, expected.cache_only);

    // Nothing that moves, nothing paired.
    std::vector<Box> still(300, boxes.back());
    EXPECT_EQ(count_pairs(still).total(), 0u);
}

// What the step's working arrays allocate as the scene grows, and nothing once they hold it.
TEST(ContactEstimate, TheStepsArraysGrowOnlyPastWhatTheyHold) {
    StepLoad held;
    const StepLoad first{100, 99, 594, 300, 40};
    const uint64_t grown = step_growth_bytes(first, held);
    // 101 solver bodies, 594 joint rows, 64 points' rows grown in two arrays.
    EXPECT_GE(grown, 101u * 248 + 594u * 160 + 64u * 160 * 2);
    EXPECT_LE(grown, 2 * (101u * 248 + 594u * 164 + 99 * 24 + 64u * 160 * 3 + 512u * 24) + 8192);
    EXPECT_EQ(step_growth_bytes(first, held), 0u);
    EXPECT_EQ(step_growth_bytes(StepLoad{50, 10, 60, 20, 64}, held), 0u);
    // One more joint remakes the arrays made to size in full.
    EXPECT_GE(step_growth_bytes(StepLoad{100, 100, 600, 300, 40}, held), 600u * 160);
    // Points within the doubled capacity cost nothing more.
    EXPECT_EQ(step_growth_bytes(StepLoad{100, 100, 600, 300, 64}, held), 0u);
    EXPECT_EQ(doubling_bytes(0, 5, 10), (8u + 4) * 10);
    EXPECT_EQ(doubling_bytes(4, 5, 10), 8u * 10);
    EXPECT_EQ(doubling_bytes(8, 5, 10), 0u);
}

// More candidates than a sweep checks: it settles for a bound, never below the count.
TEST(ContactEstimate, PastTheSweepsLimitTheBoundIsNoLessThanTheCount) {
    const uint64_t n = 11'600;  // every two overlap: n (n - 1) / 2 candidates
    ASSERT_GT(n * (n - 1) / 2, SWEEP_CANDIDATES);
    std::vector<Box> boxes;
    for (uint64_t i = 0; i < n; ++i)
        boxes.push_back(box({static_cast<float>(i) * 1e-4f, 0, 0}, {1, 1, 1}));
    EXPECT_GE(count_pairs(boxes).total(), n * (n - 1) / 2);
}

// The pairs a straight rope makes, counted without its boxes, against the boxes the world makes
// for it (centres at float t * span + start, t = i / (count - 1)): never fewer, and at most one
// link's reach more per range.
TEST(ContactEstimate, RopePairsBoundThePairsOfItsLinks) {
    struct Case {
        const char* scene;
        uint64_t count;
        btVector3 start, end, half;
        std::vector<Box> others;
    };
    const std::vector<Case> cases = {
        {"packed 1 mm apart", 400, {0, 10, 0}, {0, 9.6f, 0}, {0.007f, 0.26f, 0.007f}, {}},
        {"end to end", 100, {0, 10, 0}, {0, 0, 0}, {0.007f, 0.06f, 0.007f}, {}},
        {"slanted", 300, {0, 0, 0}, {1, 1, 1}, {0.007f, 0.06f, 0.007f}, {}},
        {"over a face and past a bolt", 200, {-2.5f, 0.02f, 0}, {2.5f, 0.02f, 0},
         {0.007f, 0.06f, 0.007f},
         {Box{{-3, -0.01f, -1}, {3, 0.01f, 1}}, box({1, 0.02f, 0}, {0.01f, 0.01f, 0.01f}),
          box({0, 50, 0}, {1, 1, 1})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        const btVector3 span = c.end - c.start;
        const float last = static_cast<float>(c.count - 1);
        std::vector<Box> links;
        for (uint64_t i = 0; i < c.count; ++i) {
            const float t = static_cast<float>(i) / last;
            const btVector3 centre(t * span.x() + c.start.x(), t * span.y() + c.start.y(),
                                   t * span.z() + c.start.z());
            links.push_back(box(centre, c.half));
        }
        uint64_t made = brute_pairs(links);
        for (const Box& link : links)
            for (const Box& other : c.others) made += overlap(link, other);

        const uint64_t counted = rope_pairs(c.count, c.start, span / last, c.half, c.others);
        EXPECT_GE(counted, made);
        EXPECT_LE(counted, made + c.count + 2 * c.others.size());
    }
}

TEST(ContactEstimate, ARopeNowhereInParticularPairsWithEverything) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Box> others = {box({0, 0, 0}, {1, 1, 1}), box({9, 9, 9}, {1, 1, 1})};
    const btVector3 half(0.01f, 0.05f, 0.01f);
    EXPECT_EQ(rope_pairs(100, {inf, 0, 0}, {0, -0.1f, 0}, half, others), 100u * 50 + 100 * 2);
    EXPECT_EQ(rope_pairs(100, {0, 0, 0}, {0, inf, 0}, half, others), 100u * 50 + 100 * 2);
}

}  // namespace
}  // namespace tervalo::world
