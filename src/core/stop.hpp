// A stop check for long work on the calling thread (recorded runs, long ropes, long lists, the
// wait for a sweep). The owner of the thread supplies the poll: the Python binding asks whether
// a signal handler raised, a C caller supplies none. Core knows nothing of signals.
#pragma once

#include <chrono>
#include <cstdint>

namespace tervalo {

class StopCheck {
public:
    // True when the work should stop now; any state that explains why (a pending Python
    // exception) is the poll owner's.
    using Poll = bool (*)(void* context);

    // Long work polls at least this often (one piece of work may overrun it).
    static constexpr std::chrono::milliseconds PERIOD{20};
    // Work made of many tiny pieces (values, list items) polls once per this many, so that
    // reading the clock costs nothing noticeable; a piece takes well under a microsecond.
    static constexpr uint64_t PIECES_PER_POLL = 4096;

    StopCheck() = default;  // never stops
    StopCheck(Poll poll, void* context) : poll_(poll), context_(context) {}

    // Polls when PERIOD has passed since the last poll; once a poll said stop, stays stopped.
    bool stop_requested() {
        if (stopped_ || poll_ == nullptr) return stopped_;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + PERIOD;
        stopped_ = poll_(context_);
        return stopped_;
    }

    // For work made of many tiny pieces: counts `pieces` more done and polls as above once
    // PIECES_PER_POLL have been done since the last poll, so short work never polls.
    bool stop_requested_after(uint64_t pieces) {
        unpolled_ += pieces;
        if (unpolled_ < PIECES_PER_POLL) return stopped_;
        unpolled_ = 0;
        return stop_requested();
    }

    // Stops the work from outside a poll: its owner met a failure of its own (a result it
    // makes on the way could not be made) and the work must go no further.
    void stop_now() { stopped_ = true; }

    bool stopped() const { return stopped_; }

private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
    std::chrono::steady_clock::time_point next_{};  // the first call polls
    uint64_t unpolled_ = 0;                          // pieces since the last poll
    bool stopped_ = false;
};

}  // namespace tervalo
