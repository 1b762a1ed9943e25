#include "world/allocator.hpp"

#include <LinearMath/btAlignedAllocator.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/fault.hpp"

namespace tervalo::world::allocator {
namespace {

// The engine writes through what its allocator returns without checking it, so a refused
// allocation there would be a crash some time later: it ends the process at once instead,
// as a refused allocation does everywhere. Allocates nothing itself.
[[noreturn]] void allocation_failed(std::size_t bytes) {
    write_to_stderr({"memory allocation of ", Digits(bytes), " bytes failed\n"});
    std::abort();
}

// One mapping the spare lends from, bump by bump. A block is preceded by its requested size,
// which the guard counts, as malloc_usable_size() does for the system's blocks.
struct Spare {
    // Read without the lock by release(): a block of ours keeps its spare mapped, so a pointer
    // found in range is one of ours; null while the slot is free.
    std::atomic<char*> base{nullptr};
    std::size_t used = 0;
    uint64_t live = 0;  // blocks not yet released; the spare is whole when there are none
};

// The current spare and up to four retired ones that still hold blocks.
constexpr int SLOTS = 5;
struct Spares {
    std::mutex lock;
    Spare slots[SLOTS];
    int current = -1;
};
constinit Spares spares;

// Set once a spare has lent a block: until then release() hands everything to free() unlooked.
std::atomic<bool> lent{false};
std::atomic<bool> whole{false};
thread_local uint64_t lent_here = 0;
// Blocks the spares have lent, process-wide, and the number of the last one this thread got:
// a call asks the count alone unless some thread was lent one since it began.
std::atomic<uint64_t> lent_count{0};
thread_local uint64_t last_lent_here = 0;

struct alignas(alignof(std::max_align_t)) Header {
    uint64_t size;
};

// Maps a spare into a free slot; false if none is free or the system refuses.
bool map_spare(Spares& s) {
    for (int i = 0; i < SLOTS; ++i) {
        Spare& slot = s.slots[i];
        if (slot.base.load(std::memory_order_relaxed) != nullptr) continue;
        void* m = mmap(nullptr, SPARE_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        slot.used = 0;
        slot.live = 0;
        slot.base.store(static_cast<char*>(m), std::memory_order_release);
        s.current = i;
        whole.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

// A block of the current spare, or null when there is none or it has no room left.
void* from_spare(std::size_t size, std::size_t alignment) {
    Spares& s = spares;
    const std::lock_guard held(s.lock);
    if (s.current < 0) return nullptr;
    Spare& spare = s.slots[s.current];
    char* base = spare.base.load(std::memory_order_relaxed);
    const std::size_t a = std::max(alignment, alignof(Header));
    const std::size_t start = (spare.used + sizeof(Header) + a - 1) / a * a;
    if (start > SPARE_BYTES || size > SPARE_BYTES - start) return nullptr;
    ::new (base + start - sizeof(Header)) Header{size};
    spare.used = start + size;
    ++spare.live;
    whole.store(false, std::memory_order_release);
    lent.store(true, std::memory_order_release);
    ++lent_here;
    last_lent_here = lent_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    return base + start;
}

// The spare holding p, or null for a block of the system's.
Spare* spare_of(void* p) {
    const auto* c = static_cast<const char*>(p);
    for (Spare& slot : spares.slots) {
        const char* base = slot.base.load(std::memory_order_acquire);
        if (base != nullptr && c >= base && c < base + SPARE_BYTES) return &slot;
    }
    return nullptr;
}

// A spare's block released: a spare with none left lends from its start again, its pages given
// back, or goes if it was retired.
void back_to_spare(Spare& spare) {
    Spares& s = spares;
    const std::lock_guard held(s.lock);
    if (--spare.live != 0) return;
    if (&spare == &s.slots[s.current]) {
        madvise(spare.base.load(std::memory_order_relaxed), spare.used, MADV_DONTNEED);
        spare.used = 0;
        whole.store(true, std::memory_order_release);
        return;
    }
    munmap(spare.base.exchange(nullptr, std::memory_order_acq_rel), SPARE_BYTES);
}

#ifdef TERVALO_CLAIM_GUARD
void drawn(void* p, const Spare* spare);
void credited(void* p, const Spare* spare);
#else
void drawn(void*, const Spare*) {}
void credited(void*, const Spare*) {}
#endif

}  // namespace

void hook() {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        {
            const std::lock_guard held(spares.lock);
            map_spare(spares);
        }
        btAlignedAllocSetCustom(alloc, release);
        btAlignedAllocSetCustomAligned(alloc_aligned, release);
    });
}

void* alloc(std::size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr) {
        p = from_spare(size, alignof(std::max_align_t));
        if (p == nullptr) allocation_failed(size);
        drawn(p, spare_of(p));  // the flag is set: it lent p
    } else {
        drawn(p, nullptr);
    }
    return p;
}

void* alloc_aligned(std::size_t size, int alignment) {
    const auto a = std::max<std::size_t>(static_cast<std::size_t>(alignment), sizeof(void*));
    void* p = nullptr;
    if (posix_memalign(&p, a, size) == 0) {
        drawn(p, nullptr);
        return p;
    }
    p = std::has_single_bit(a) ? from_spare(size, a) : nullptr;
    if (p == nullptr) allocation_failed(size);
    drawn(p, spare_of(p));
    return p;
}

void release(void* p) {
    // The flag first: in a process the spare never served, that is all a release adds.
    Spare* spare = lent.load(std::memory_order_relaxed) ? spare_of(p) : nullptr;
    credited(p, spare);
    if (spare == nullptr)
        std::free(p);
    else
        back_to_spare(*spare);
}

bool spare_whole() { return whole.load(std::memory_order_acquire); }

bool restore_spare() {
    Spares& s = spares;
    const std::lock_guard held(s.lock);
    if (s.current >= 0 && s.slots[s.current].live == 0) return true;
    return map_spare(s);
}

uint64_t fallbacks() { return lent_here; }

uint64_t fallback_mark() { return lent_count.load(std::memory_order_acquire); }

bool fell_back_since(uint64_t mark) {
    return lent_count.load(std::memory_order_acquire) != mark && last_lent_here > mark;
}

#ifdef TERVALO_CLAIM_GUARD

namespace {

thread_local CallScope* innermost = nullptr;
std::atomic<bool> enforcing{true};

// Either way a count has drifted from the engine: the test suite fails at the allocation.
[[noreturn]] void report(const char* call, uint64_t bytes) {
    if (call == nullptr)
        write_to_stderr({"claim guard: the engine allocated ", Digits(bytes),
                         " bytes outside any world call\n"});
    else
        write_to_stderr({"claim guard: the engine allocated ", Digits(bytes), " bytes in ", call,
                         " beyond its claim\n"});
    std::abort();
}
std::atomic<Violation> violation{report};

}  // namespace

struct Guard {
    static void draw(uint64_t bytes) {
        CallScope* scope = innermost;
        if (scope == nullptr) {
            if (enforcing.load(std::memory_order_relaxed))
                violation.load(std::memory_order_relaxed)(nullptr, bytes);
            return;
        }
        scope->room_ -= static_cast<int64_t>(bytes);
        if (scope->room_ < 0) violation.load(std::memory_order_relaxed)(scope->call_, bytes);
    }
    static void credit(uint64_t bytes) {
        if (CallScope* scope = innermost) scope->room_ += static_cast<int64_t>(bytes);
    }
    static void allow(uint64_t bytes) {
        if (CallScope* scope = innermost) scope->room_ += static_cast<int64_t>(bytes);
    }
};

namespace {
// Both ways by the same measure, so a block made and released nets to nothing.
uint64_t block_bytes(void* p, const Spare* spare) {
    if (spare != nullptr) return static_cast<Header*>(p)[-1].size;
    return malloc_usable_size(p);
}
void drawn(void* p, const Spare* spare) { Guard::draw(block_bytes(p, spare)); }
void credited(void* p, const Spare* spare) { Guard::credit(block_bytes(p, spare)); }
}  // namespace

CallScope::CallScope(const char* call) : call_(call), outer_(innermost) { innermost = this; }
CallScope::~CallScope() { innermost = outer_; }

void allow(uint64_t bytes) { Guard::allow(bytes); }

bool enforce(bool on) { return enforcing.exchange(on, std::memory_order_relaxed); }

Violation on_violation(Violation handler) {
    return violation.exchange(handler != nullptr ? handler : report);
}

#endif

}  // namespace tervalo::world::allocator
