// The engine under a world: Bullet's dynamics world with the registry of the bodies, joints
// and rock faces in it, each kept by its owner here in insertion order, and the pair cache that
// lets many bodies leave at once; every engine allocates through allocator.hpp. Only the world
// (world.cpp) sees it.
#pragma once

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "world/contact_estimate.hpp"
#include "world/world.hpp"

namespace tervalo::world {

inline constexpr uint64_t NOT_A_ROPE_LINK = UINT64_MAX;

// Collider defaults where the world gives none: Bullet's own construction defaults.
inline constexpr float DEFAULT_FRICTION = 0.5f;
inline constexpr float DEFAULT_RESTITUTION = 0.0f;

struct Material {
    float friction = DEFAULT_FRICTION;
    float restitution = DEFAULT_RESTITUTION;
    float linear_damping = 0.0f;   // 1/s
    float angular_damping = 0.0f;  // 1/s
};

// Damping as a rate c (1/s) of dv/dt = -c v. Bullet scales velocities by (1 - d)^dt, so
// d = 1 - e^-c decays them by e^(-c dt) per step, the exact solution of that law. Bullet
// clamps d to [0, 1]: a negative rate damps nothing.
float bullet_damping(float rate_per_s);

// The engine's pair cache, able to skip its per-body scans: removing one body makes the cache
// walk every overlapping pair of the world, twice, so bodies taken out one at a time (a world
// dropped, a rope taken back) would cost bodies x pairs. drop_pairs() removes the pairs of the
// leaving bodies in one pass instead, after which their removal has nothing left to scan for.
class PairCache final : public btHashedOverlappingPairCache {
public:
    // Removes every pair one of whose bodies `leaving` names, and skips the scans until
    // settled(). Only bodies named here may be removed in between.
    template <class Leaving>
    void drop_pairs(btDispatcher* dispatcher, Leaving&& leaving) {
        btBroadphasePairArray& pairs = getOverlappingPairArray();
        // Backwards: a removal moves the last pair into the freed slot, and that one has been
        // looked at already.
        for (int i = pairs.size() - 1; i >= 0; --i) {
            btBroadphaseProxy* a = pairs[i].m_pProxy0;
            btBroadphaseProxy* b = pairs[i].m_pProxy1;
            if (leaving(*a) || leaving(*b)) removeOverlappingPair(a, b, dispatcher);
        }
        pairless_ = true;
    }
    void settled() { pairless_ = false; }

    void cleanProxyFromPairs(btBroadphaseProxy* proxy, btDispatcher* dispatcher) override {
        if (!pairless_) btHashedOverlappingPairCache::cleanProxyFromPairs(proxy, dispatcher);
    }
    void removeOverlappingPairsContainingProxy(btBroadphaseProxy* proxy,
                                               btDispatcher* dispatcher) override {
        if (!pairless_)
            btHashedOverlappingPairCache::removeOverlappingPairsContainingProxy(proxy, dispatcher);
    }

private:
    bool pairless_ = false;
};

// The engine's solver, whose working arrays can be given their room ahead of a step. The
// solver sizes them for each batch of islands it solves, so a step can grow them where an
// earlier step with the same totals did not; given room for the totals under the step's claim,
// they never grow unclaimed.
class Solver final : public btSequentialImpulseConstraintSolver {
public:
    void hold(const StepLoad& load) {
        const auto room = [](auto& array, uint64_t entries) {
            if (entries > static_cast<uint64_t>(array.capacity()))
                array.reserve(static_cast<int>(std::min<uint64_t>(entries, INT_MAX)));
        };
        room(m_tmpSolverBodyPool, load.bodies + 1);  // and the one fixed body they share
        room(m_tmpSolverNonContactConstraintPool, load.joint_rows);
        room(m_orderNonContactConstraintPool, load.joint_rows);
        room(m_tmpConstraintSizesPool, load.joints);
        room(m_tmpSolverContactConstraintPool, load.points);
        room(m_tmpSolverContactFrictionConstraintPool, load.points);
        room(m_orderTmpConstraintPool, load.points);
        room(m_orderFrictionConstraintPool, load.points);
    }
};

// The engine's dynamics world with its array of constraints in sight: whether a new joint
// makes that array grow decides what the joint costs.
class DynamicsWorld final : public btDiscreteDynamicsWorld {
public:
    using btDiscreteDynamicsWorld::btDiscreteDynamicsWorld;
    const btAlignedObjectArray<btTypedConstraint*>& constraints() const { return m_constraints; }
};

// What the engine allocates for one body, measured through its allocator: the rigid body, its
// shape, its broadphase entry and tree nodes (1,032 bytes for a bolt, a cam or a belayer);
// and for one pin, the constraint and each body's list of its constraints (424 to 480 bytes).
// Counted with a margin; a link joint is counted in ROPE_LINK_BYTES.
inline constexpr uint64_t BODY_BYTES = 2048;
inline constexpr uint64_t PIN_BYTES = 1024;

class Engine {
public:
    struct Body {
        std::unique_ptr<btCollisionShape> shape;
        std::unique_ptr<btRigidBody> rigid;
        // The dynamic mass and inertia, kept while the body is fixed so a switch restores them.
        float mass = 0.0f;
        btVector3 local_inertia{0, 0, 0};
        float linear_damping = 0.0f;  // 1/s
        uint64_t rope_link_position = NOT_A_ROPE_LINK;
        // The rope-link positions of the rope links pinned to it, ascending, each once however
        // many joints pin it: the gear's force reads them every step.
        std::vector<uint64_t> pinned_links;
    };

    // A static triangle mesh in world coordinates; the arrays back the engine's mesh view.
    struct RockFace {
        std::vector<btScalar> vertices;
        std::vector<int> indices;
        std::unique_ptr<btTriangleIndexVertexArray> mesh;
        std::unique_ptr<btBvhTriangleMeshShape> shape;
        std::unique_ptr<btCollisionObject> object;
    };

    struct Joint {
        BodyHandle first;
        BodyHandle second;
        std::unique_ptr<btTypedConstraint> constraint;
        // Angular motor gains per unit inertia (acceleration-based); absent on plain pins.
        bool motor = false;
        float stiffness = 0.0f;
        float damping = 0.0f;
    };

    // Every two jointed bodies once (or a body jointed to itself), with the joints they share:
    // a table open at each pair, so that a clip finds its pair in a probe or two instead of a
    // search through every pair of the world.
    class JointedPairs {
    public:
        // One joint more between bodies `a` and `b`, in either order; true where it is their
        // first.
        bool add(uint32_t a, uint32_t b);
        // One joint fewer; true where it was their last.
        bool remove(uint32_t a, uint32_t b);
        // Calls fn(lower index, higher index) for every pair, in no order.
        template <class Fn>
        void for_each(Fn&& fn) const {
            for (const Slot& s : slots_)
                if (s.joints != 0)
                    fn(static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key));
        }

    private:
        struct Slot {
            uint64_t key = 0;     // the lower index, then the higher
            uint32_t joints = 0;  // 0: empty
        };
        std::size_t home(uint64_t key) const;
        std::vector<Slot> slots_;  // a power of two of them, at most half in use
        std::size_t used_ = 0;
    };

    // Use make_engine(): the allocator must be hooked before the first allocation.
    Engine()
        : dispatcher(&config),
          broadphase(&pairs),
          world(&dispatcher, &broadphase, &solver, &config) {}

    // The engine world's teardown, which follows, removes the bodies one at a time: their pairs
    // go first, in one pass.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Body* find(BodyHandle h) {
        if (h.index >= bodies.size() || generations[h.index] != h.generation) return nullptr;
        return &bodies[h.index];
    }
    const Body* find(BodyHandle h) const {
        return const_cast<Engine*>(this)->find(h);
    }

    BodyHandle insert_body(const btVector3& position, std::unique_ptr<btCollisionShape> shape,
                           bool dynamic, float mass, const Material& material);

    // Jointed bodies do not collide with each other: neighbouring links overlap at the joint.
    void insert_joint(Joint joint);

    // Numbers a body as a rope link, for the pins to it made before and after.
    void set_rope_link_position(BodyHandle h, uint64_t position);

    void insert_pin(BodyHandle first, const btVector3& anchor_first, BodyHandle second,
                    const btVector3& anchor_second);

    // A ball joint with a spring-damper motor towards angle 0 on each rotational axis.
    void insert_link_joint(BodyHandle first, BodyHandle second, float half_height,
                           float stiffness, float damping);

    // How much of each kind the registry holds: what remove_since() goes back to.
    struct Counts {
        size_t bodies = 0;
        size_t joints = 0;
        size_t faces = 0;
    };
    Counts counts() const { return {bodies.size(), joints.size(), rock_faces.size()}; }

    // Takes the joints, bodies and rock faces inserted since the given counts out of the engine
    // and the registry. The engine finds each one it removes by searching its arrays, so the
    // time grows with what goes times what the world holds. In insertion order: the engine
    // removes an entry by swapping the last one into its place, which is then always one of the
    // removed, so everything older keeps its order. A freed slot is taken again under its next
    // generation.
    void remove_since(const Counts& since);

    // Bullet's joint springs act as torques. The motor is acceleration-based: gains are per
    // unit inertia, so they are scaled by the pair's effective inertia about each axis
    // (1 / (1/I_a + 1/I_b), a fixed body counting as infinite) and a heavier link bends alike.
    static void scale_motor(Joint& joint);

    // Bullet keeps static and moving bodies in different sets: switching kind means taking the
    // body out and putting it back.
    void make_fixed(BodyHandle h);

    void make_dynamic(BodyHandle h);

    // The box of every body and rock face as the broadphase of a step of dt can see it: where it
    // is, swept over where its velocities take it within the step, widened by the engine's reach.
    // The engine refits only bodies in the simulation, and takes out a moving body whose box
    // would span 1e6 m or more (or no number): those stay where its broadphase holds them.
    // Each with its filter and shape kind; the bodies `releasing` flags (by position in
    // `bodies`) go back in as moving bodies after the step.
    std::vector<Box> boxes(btScalar dt, const std::vector<bool>* releasing = nullptr) const;

    void rescale_motors_of(BodyHandle h);

    // What goes into the world at once, for the growth of the arrays that will hold it.
    struct Adding {
        uint64_t bodies = 0;  // rigid bodies, each a collision object and a registry slot
        uint64_t moving = 0;  // of them, those that move
        uint64_t joints = 0;
        uint64_t faces = 0;   // rock faces, each a collision object
        uint64_t pairs = 0;   // broadphase pairs made as they go in
    };

    // Bytes the engine's arrays, its pair cache and the registry allocate at once to take what
    // is added, where they must grow, and the new pairs themselves. The growth of an array
    // follows what the world already holds: a few more bodies in a big world can double it.
    // The objects themselves are the caller's to count.
    uint64_t growth_bytes(const Adding& adding) const;

    // What a new collision object whose box is `box` meets as it goes in: a broadphase pair
    // with every entry whose box overlaps its own and that it may pair with (the engine files a
    // fixed body or a rock face as static, never paired with another static one; a moving body
    // pairs with all), and the stack the engine's walk of its trees takes from the heap where
    // they are deep, as they are under bodies piled at one point.
    struct Met {
        uint64_t pairs = 0;
        uint64_t walk_bytes = 0;
    };
    Met pairs_met(const Box& box, bool moving) const;
    // The same, bounded wherever the body goes in by what the broadphase holds: a pair with
    // every entry it may pair with, and a walk as deep as a tree has leaves.
    Met pairs_bound(bool moving) const;

    // The entries the broadphase's walks of one tree against the other, or against an entry,
    // can stack in a step: three for each level of the two trees, at most.
    uint64_t walk_entries() const;
    // Bytes its trees' stacks for those walks allocate to hold `entries`, where they must grow;
    // hold_walks() grows them so under the step's claim, so a walk never grows them itself.
    uint64_t walk_growth_bytes(uint64_t entries) const;
    void hold_walks(uint64_t entries);

    // Bytes the engine's lists of a body's joints allocate at once to take one more.
    uint64_t joint_list_growth_bytes(BodyHandle h) const;

    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher;
    PairCache pairs;
    btDbvtBroadphase broadphase;
    Solver solver;
    std::vector<Body> bodies;
    // The generation of every slot of `bodies` ever used, freed slots included.
    std::vector<uint32_t> generations;
    std::vector<RockFace> rock_faces;
    std::vector<Joint> joints;
    // The pairs the engine keeps but never collides; and each body jointed to itself, whose
    // joints its pinned links follow.
    JointedPairs jointed;
    // Bumped by every change a step's count of pairs follows besides where bodies go: a body
    // in or out or switched between fixed and moving, a joint made or taken out.
    uint64_t revision = 0;
    // Room for the count's walks of the broadphase's trees, kept from one to the next.
    mutable std::vector<std::pair<const btDbvtNode*, uint64_t>> walk_stack;
    // Last, so it goes first: it unlinks every collision object from the broadphase, so the
    // bodies, faces, broadphase and dispatcher must outlive it. Joints only point at bodies.
    DynamicsWorld world;
};


// One collision object's box as the broadphase of a step of dt can see it (Engine::boxes()),
// with its filter and shape kind. Given `known_radius`, the radius of the shape's bounding
// sphere, it does not find it again; given `swept`, it sets it to how far the box was swept
// (0 where it was not).
Box box_of(const btCollisionObject& o, btScalar dt, const btScalar* known_radius = nullptr,
           btScalar* swept = nullptr);

// Bytes an array of `element`-byte entries holding `size` of `capacity` allocates at its peak
// to take `more`, one at a time (doubling_bytes()). std::vector and the engine's arrays both
// grow so; an array reserved at once grows to less.
uint64_t growth_bytes(uint64_t size, uint64_t capacity, uint64_t more, uint64_t element);

template <class Array>
uint64_t growth_bytes(const Array& array, uint64_t more) {
    // Most additions fit what an array holds: they are counted without a call, and an array
    // they do not add to is not read.
    if (more == 0) return 0;
    const auto size = static_cast<uint64_t>(array.size());
    const auto capacity = static_cast<uint64_t>(array.capacity());
    if (more <= capacity - size) return 0;
    return growth_bytes(size, capacity, more, sizeof(array[0]));
}

// For tests and benchmarks only: the engine a world owns, reached past the world's calls (a
// twin scene stepped by the engine alone). The world keeps owning it.
Engine& engine_of(TervaloWorld& world);

// A new engine, its allocator (allocator.hpp) hooked first: a block is freed by the allocator
// that made it.
std::unique_ptr<Engine> make_engine();

}  // namespace tervalo::world
