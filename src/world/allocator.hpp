// The allocator every engine allocates through, process-wide, with the spare block that serves
// it when the system refuses, and in the test builds the guard that holds the engine to what a
// world call claimed.
//
// Every world call claims what the engine will make before it makes it, but a claim may rest on
// a reading of the system a few microseconds old; under an address-space or data limit the
// process can have used the headroom since. The engine writes through what it is given
// unchecked, so it must get its block all the same: the spare, mapped ahead, serves it, and the
// world, seeing the fallback, undoes the addition and refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tervalo::world::allocator {

// Hooks the engine to this allocator and maps the spare, once per process; before the first
// engine allocates: a block is freed by the allocator that made it.
void hook();

// An allocation neither the system nor the spare can serve ends the process with the memory
// rule's message.
void* alloc(std::size_t size);
void* alloc_aligned(std::size_t size, int alignment);
void release(void* p);

// Covers a new world's pools (4.4 MB) and any small call. Address space only: no memory is
// used until a fallback touches it.
inline constexpr uint64_t SPARE_BYTES = uint64_t{8} << 20;

// Whether the spare is there with nothing fallen on it since it was last made whole. False
// where it could not be mapped: then no recent reading can be trusted.
bool spare_whole();

// Makes the spare whole again: a spare whose blocks were all released is already; otherwise a
// new one is mapped and the old one unmapped once its last block goes. False when there is no
// room to map one or too many old ones still hold blocks.
bool restore_spare();

// Allocations the spare has served on this thread so far.
uint64_t fallbacks();

// Where the spare's lending stands, process-wide; and whether it has served this thread since
// that mark. A call takes the mark before the engine makes anything and asks after: far from
// every limit neither reads this thread's own count.
uint64_t fallback_mark();
bool fell_back_since(uint64_t mark);

// The guard: while a world call runs, what the engine allocates on its thread is drawn from
// what the call claimed, net of what it releases (by usable size), so a count that drifts from
// the engine fails the test suite at the allocation instead of a user's program later.
#ifdef TERVALO_CLAIM_GUARD
inline constexpr bool GUARDED = true;

// A world call's allowance on this thread. Scopes nest: an inner call draws on its own.
class CallScope {
public:
    explicit CallScope(const char* call);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    friend struct Guard;
    const char* call_;
    int64_t room_ = 0;  // below 0 once beyond the allowance
    CallScope* outer_;
};

// Adds to the allowance of the innermost scope on this thread; nothing without one.
void allow(uint64_t bytes);

// Whether an engine allocation outside every scope is a violation too (so it is, unless a test
// says otherwise); one beyond a scope's allowance always is. Process-wide; returns what it was.
bool enforce(bool on);

// Called on a violation with the call (null outside every scope) and the bytes of the
// allocation. The default reports on standard error and aborts; a test may install one that
// records. Returns the handler it replaces.
using Violation = void (*)(const char* call, uint64_t bytes);
Violation on_violation(Violation handler);

#else
inline constexpr bool GUARDED = false;

class CallScope {
public:
    explicit CallScope(const char*) {}
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

inline void allow(uint64_t) {}

#endif

}  // namespace tervalo::world::allocator
