#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "world/allocator.hpp"

namespace tervalo::world {
namespace {

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves far more address space than it maps

// Holds the address-space limit just above what the process maps and takes every block malloc
// still gives, so that the next request is refused; both are undone when it goes. Nothing the
// test reads may be allocated meanwhile.
class MallocFull {
public:
    MallocFull() {
        kept_.reserve(std::size_t{1} << 16);
        if (getrlimit(RLIMIT_AS, &saved_) != 0) return;
        uint64_t mapped_pages = 0;
        std::ifstream("/proc/self/statm") >> mapped_pages;  // its buffer gone before the fill
        rlimit tight = saved_;
        tight.rlim_cur = mapped_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) +
                         (uint64_t{16} << 20);
        held_ = setrlimit(RLIMIT_AS, &tight) == 0;
        if (!held_) return;
        // Halving, then every size the per-thread caches hold apart, which serve only their
        // own size.
        for (std::size_t size = std::size_t{1} << 20; size > 1024; size /= 2) take(size);
        for (std::size_t size = 1024; size >= 16; size -= 16) take(size);
        refused_ = true;
        for (const std::size_t size : {16, 1000, 5000}) refused_ = !take(size) && refused_;
    }
    ~MallocFull() { lift(); }
    MallocFull(const MallocFull&) = delete;
    MallocFull& operator=(const MallocFull&) = delete;
    bool refused() const { return refused_; }
    void lift() {
        for (void* p : kept_) std::free(p);
        kept_.clear();
        if (held_) held_ = setrlimit(RLIMIT_AS, &saved_) != 0;
    }

private:
    // Whether malloc gave any block of `size`; all it gives is kept.
    bool take(std::size_t size) {
        const std::size_t before = kept_.size();
        while (kept_.size() < kept_.capacity()) {
            void* p = std::malloc(size);
            if (p == nullptr) break;
            kept_.push_back(p);
        }
        return kept_.size() != before;
    }

    rlimit saved_{};
    std::vector<void*> kept_;
    bool held_ = false;
    bool refused_ = false;
};

bool mapped(const void* p) {
    const auto page = reinterpret_cast<uintptr_t>(p) & ~(static_cast<uintptr_t>(getpagesize()) - 1);
    return msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0;
}

// A refused allocation is served from the spare, aligned and writable, and counted; the spare
// is whole again once all it lent is back.
TEST(EngineAllocator, TheSpareServesWhatTheSystemRefuses) {
    allocator::hook();
    ASSERT_TRUE(allocator::restore_spare());
    ASSERT_TRUE(allocator::spare_whole());
    const uint64_t before = allocator::fallbacks();
    const uint64_t mark = allocator::fallback_mark();
#ifdef TERVALO_CLAIM_GUARD
    allocator::CallScope call("a call");
    allocator::allow(1000 + 5000);  // a spare's block counts as what was asked
#endif
    MallocFull full;
    void* plain = allocator::alloc(1000);
    void* aligned = allocator::alloc_aligned(5000, 64);
    const bool refused = full.refused();
    full.lift();
    ASSERT_TRUE(refused);

    EXPECT_EQ(allocator::fallbacks(), before + 2);
    // Only the thread the spare served fell back.
    EXPECT_TRUE(allocator::fell_back_since(mark));
    bool elsewhere = true;
    std::thread([&] { elsewhere = allocator::fell_back_since(mark); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(allocator::fell_back_since(allocator::fallback_mark()));
    EXPECT_FALSE(allocator::spare_whole());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    std::memset(plain, 1, 1000);
    std::memset(aligned, 2, 5000);
    EXPECT_EQ(static_cast<unsigned char*>(plain)[999], 1);
    allocator::release(plain);
    EXPECT_FALSE(allocator::spare_whole());
    allocator::release(aligned);
    EXPECT_TRUE(allocator::spare_whole());
    // Not one of the spare's: given back to the system.
    allocator::release(allocator::alloc(100));
    EXPECT_EQ(allocator::fallbacks(), before + 2);
}

// A spare that still lends a block is retired by a new one, and unmapped once its last block
// is back; while four retired ones still hold blocks, no new one is mapped.
TEST(EngineAllocator, ARetiredSpareGoesWithItsLastBlock) {
    allocator::hook();
    ASSERT_TRUE(allocator::restore_spare());
#ifdef TERVALO_CLAIM_GUARD
    allocator::CallScope call("a call");
    allocator::allow(uint64_t{1} << 20);
#endif
    std::vector<void*> held;
    held.reserve(8);
    std::vector<bool> restored;
    restored.reserve(8);
    for (int i = 0; i < 5; ++i) {
        MallocFull full;
        void* p = allocator::alloc(64);
        ASSERT_TRUE(full.refused());
        full.lift();
        held.push_back(p);
        restored.push_back(allocator::restore_spare());
        EXPECT_EQ(allocator::spare_whole(), restored.back());
    }
    EXPECT_EQ(restored, (std::vector<bool>{true, true, true, true, false}));
    for (void* p : held) EXPECT_TRUE(mapped(p));
    // The current spare lent the last block; the retired ones lent one each.
    for (std::size_t i = 0; i + 1 < held.size(); ++i) {
        allocator::release(held[i]);
        EXPECT_FALSE(mapped(held[i])) << i;
    }
    allocator::release(held.back());
    EXPECT_TRUE(mapped(held.back()));
    EXPECT_TRUE(allocator::spare_whole());
}

#endif

#ifdef TERVALO_CLAIM_GUARD

struct Violations {
    int count = 0;
    const char* call = nullptr;
    uint64_t bytes = 0;
};
Violations seen;

// Records violations instead of ending the process, while it lives.
class Recording {
public:
    Recording() : previous_(allocator::on_violation(record)), enforced_(allocator::enforce(false)) {
        seen = {};
    }
    ~Recording() {
        allocator::on_violation(previous_);
        allocator::enforce(enforced_);
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    static void record(const char* call, uint64_t bytes) {
        ++seen.count;
        seen.call = call;
        seen.bytes = bytes;
    }
    allocator::Violation previous_;
    bool enforced_;
};

TEST(ClaimGuard, AnAllocationBeyondTheCallsClaimIsReported) {
    Recording recording;
    allocator::CallScope call("add_rope");
    allocator::allow(40000);
    void* a = allocator::alloc(16000);
    void* b = allocator::alloc_aligned(16000, 16);
    EXPECT_EQ(seen.count, 0);
    void* c = allocator::alloc(16000);
    EXPECT_EQ(seen.count, 1);
    EXPECT_STREQ(seen.call, "add_rope");
    EXPECT_EQ(seen.bytes, malloc_usable_size(c));
    // Released blocks are the call's to use again.
    allocator::release(c);
    allocator::release(b);
    allocator::release(allocator::alloc(16000));
    EXPECT_EQ(seen.count, 1);
    allocator::release(a);
}

// An inner call draws on its own allowance, never its caller's, and the caller's goes on
// after it.
TEST(ClaimGuard, ScopesNest) {
    Recording recording;
    allocator::CallScope outer("step");
    allocator::allow(10000);
    {
        allocator::CallScope inner("add_bolt");
        allocator::allow(100000);
        allocator::release(allocator::alloc(50000));
        allocator::release(allocator::alloc(60000));
    }
    EXPECT_EQ(seen.count, 0);
    void* fits = allocator::alloc(5000);
    EXPECT_EQ(seen.count, 0);
    void* beyond = allocator::alloc(8000);
    EXPECT_EQ(seen.count, 1);
    EXPECT_STREQ(seen.call, "step");
    allocator::release(beyond);
    allocator::release(fits);
}

// Outside every call an allocation is reported once enforced, and only then.
TEST(ClaimGuard, AnAllocationOutsideEveryCallIsReportedWhenEnforced) {
    Recording recording;
    allocator::release(allocator::alloc(100));
    EXPECT_EQ(seen.count, 0);
    allocator::enforce(true);
    void* p = allocator::alloc(100);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.call, nullptr);
    EXPECT_EQ(seen.bytes, malloc_usable_size(p));
    allocator::release(p);
}

TEST(ClaimGuardDeathTest, TheDefaultEndsTheProcessNamingTheCallAndTheBytes) {
    EXPECT_DEATH(
        {
            allocator::CallScope call("clip_rope");
            void* p = allocator::alloc(100);
            (void)p;
        },
        "^claim guard: the engine allocated [0-9]+ bytes in clip_rope beyond its claim\n$");
    EXPECT_DEATH(
        {
            allocator::enforce(true);
            void* p = allocator::alloc(100);
            (void)p;
        },
        "^claim guard: the engine allocated [0-9]+ bytes outside any world call\n$");
}

#endif

}  // namespace
}  // namespace tervalo::world
