// A stop check for long work on the calling thread (recorded runs, long ropes, the wait for a
// sweep). The owner of the thread supplies the poll: the Python binding asks whether a signal
// handler raised, a C caller supplies none. Core knows nothing of signals.
#pragma once

#include <chrono>

namespace tervalo {

class StopCheck {
public:
    // True when the work should stop now; any state that explains why (a pending Python
    // exception) is the poll owner's.
    using Poll = bool (*)(void* context);

    // Long work polls at least this often (one piece of work may overrun it).
    static constexpr std::chrono::milliseconds PERIOD{20};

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

    bool stopped() const { return stopped_; }

private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
    std::chrono::steady_clock::time_point next_{};  // the first call polls
    bool stopped_ = false;
};

}  // namespace tervalo
