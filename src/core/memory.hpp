// The memory budget: how many more bytes this process can get, asked before work whose size
// follows from a caller's number.
//
// Under overcommit a reservation that succeeds can still get the process killed when its pages
// are touched, so catching std::bad_alloc is not a check. Callers count every byte the work
// will hold at once (native buffers and, in the binding, the Python objects it makes) and
// refuse the call up front when it does not fit.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

namespace tervalo::memory {

inline constexpr uint64_t UNLIMITED = std::numeric_limits<uint64_t>::max();

// count * size, saturating at UNLIMITED.
constexpr uint64_t times(uint64_t count, uint64_t size) {
    if (size != 0 && count > UNLIMITED / size) return UNLIMITED;
    return count * size;
}

// a + b, saturating at UNLIMITED.
constexpr uint64_t plus(uint64_t a, uint64_t b) { return a > UNLIMITED - b ? UNLIMITED : a + b; }

// Bytes the process can still get: the least of the system's available memory plus free swap,
// the headroom under RLIMIT_AS and RLIMIT_DATA, and the headroom under every memory cgroup
// limit above this process, less what is promised to calls in progress (promised_bytes()).
// UNLIMITED where nothing can be read.
uint64_t available_bytes();

// Bytes promised to calls in progress and not yet made: held by live Claims, process-wide.
// A call started while another is still making its result (from a signal handler, a
// finaliser, a gc callback or another thread) must not count that result's memory as free.
uint64_t promised_bytes();

// How the claim rule treats a request below UNCHECKED_BELOW. A buffer of our own that cannot
// be had is a std::bad_alloc the call survives, so a small one is waved through unread. Memory
// made by code that cannot survive a refusal (the engine aborts) is checked at every size.
enum class Small { unchecked, checked };

class Granted;

// How recent a reading of the system a claim may rest on.
enum class Reading {
    // Every figure read now: for every caller but the world's engine claims.
    fresh,
    // A reading still known to hold: physical memory falls no faster than pages can be filled,
    // so a reading far from the figure asked for stays good for a while, one near it for no
    // time at all; the resource limits are taken as last read. For a caller that survives an
    // allocation refused under a resource limit (the world undoes an addition whose engine
    // allocation fell back on its spare block).
    recent,
    // As `recent`, but under a finite RLIMIT_AS or RLIMIT_DATA everything is read now, and the
    // limits are asked again (two system calls) unless every change of them is reported (see
    // limit_changes_reported()).
    limits,
};

// A promise of memory to one call, taken by claim() from what is available and given back as
// the call makes that memory (made()) or ends: the destructor gives back the rest, however
// the call ends. The count is atomic: claims are taken and dropped on any thread. Hold it where
// the memory is made, for as long as that takes: a claim dropped early lets a call started
// meanwhile count the same bytes as free.
class [[nodiscard]] Claim {
public:
    Claim() noexcept = default;  // holds nothing
    Claim(Claim&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { made(held_); }

    // Bytes still promised by this claim.
    uint64_t held() const { return held_; }
    // Gives back `bytes` of the promise (at most what is held): they are made now, so the
    // system's own figures count them, or they are no longer needed.
    void made(uint64_t bytes) noexcept;
    // Moves `bytes` of the promise (at most what is held) into a claim of its own, for a part
    // of the memory that another holder goes on making after this claim ends.
    Claim split(uint64_t bytes) noexcept;
    // Takes over what `other` holds, as one promise kept by one holder.
    void merge(Claim&& other) noexcept { held_ += std::exchange(other.held_, 0); }

private:
    friend Granted claim(uint64_t bytes, Small small, Reading reading);
    uint64_t held_ = 0;
};

// Why a claim was not granted: the bytes asked for and what the process could get then
// (0 when the ask was beyond counting, and nothing was read).
struct Refusal {
    uint64_t asked = 0;
    uint64_t available = 0;
};

// What claim() gives back: a held claim, or a refusal. Each caller turns a refusal into its
// own error and keeps the claim where it makes the memory.
class [[nodiscard]] Granted {
public:
    bool refused() const { return refused_; }
    const Refusal& refusal() const { return refusal_; }
    // The claim, moved out; it holds nothing when refused.
    Claim take() { return std::move(claim_); }

private:
    friend Granted claim(uint64_t bytes, Small small, Reading reading);
    Claim claim_;
    Refusal refusal_;
    bool refused_ = false;
};

// The claim rule, for every caller: a size beyond counting (UNLIMITED) is refused without
// reading the system; otherwise `bytes` are promised to the call when they fit in what the
// process can get less what is already promised, atomically against every other claim, and
// refused with what was available when they do not. With Small::unchecked, requests below
// UNCHECKED_BELOW are granted without reading the system's figures and hold nothing. A claim
// that the last reading no longer covers (see Reading) reads afresh, so every refusal is made on
// a fresh reading and says what is available now.
Granted claim(uint64_t bytes, Small small = Small::unchecked, Reading reading = Reading::fresh);

// Readings of the system made so far, process-wide: how a test sees that a call read nothing.
uint64_t readings();

// The next claim reads afresh whatever it asks, for a caller that found the last reading wrong.
void forget_reading();

// From now on whoever changes this process's resource limits calls limits_changing() as it
// does (the interpreter's audit hook, for its resource module), so Reading::limits takes the
// limits as last read. A limit changed past that report is seen at the next reading; until then
// an engine allocation it refuses falls back on the allocator's spare, and the call is undone.
void limit_changes_reported();

// A change to the resource limits is about to be made: the last reading is forgotten, and for a
// second Reading::limits asks the limits again, so that a reading another thread takes before
// the change lands is not trusted after it.
void limits_changing();

// For a call that holds `held` and is about to make `bytes` it may not have counted: the claim
// rule, with the call's own promise counted as its to use, promising nothing more. `available`
// is what the call could have (UNLIMITED where nothing can be read, 0 for a size beyond
// counting); below UNCHECKED_BELOW the size fits unread, and `available` is still read.
struct Room {
    bool fits = false;
    uint64_t available = 0;
};
Room room_for(uint64_t bytes, const Claim& held);

// Bytes of address space the process can still map: the headroom under RLIMIT_AS. A mapping
// that is only reserved (a thread's stack, a malloc arena) counts here in full, while memory
// counts only the pages used. UNLIMITED without a limit.
uint64_t address_space_headroom();

// The readers behind available_bytes(), each given where to read so that tests can hand them a
// made-up file or tree. UNLIMITED where nothing can be read.
//
// What a /proc/meminfo text says can be had: MemAvailable (reclaimable cache included) plus
// SwapFree. Without MemAvailable (kernels before 3.14, some emulated files) it is estimated from
// MemFree, Cached and SReclaimable; a missing line is unknown, never 0.
uint64_t meminfo_available(const char* meminfo_path);

// The least headroom under the memory limits of the groups listed in `proc_cgroup` (a
// /proc/<pid>/cgroup text) and of all their ancestors, in the cgroup file systems under `root`
// (v2 at root itself, v1's memory controller at root/memory). Usage counts only what the kernel
// cannot reclaim: a group's usage less its inactive file pages, as container runtimes count a
// working set. A level without a limit ("max", a missing file) limits nothing.
uint64_t cgroup_headroom(const char* proc_cgroup, const char* root);

// Below this a request is not checked (bytes).
inline constexpr uint64_t UNCHECKED_BELOW = uint64_t{1} << 20;

}  // namespace tervalo::memory
