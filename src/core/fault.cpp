/*
 * Writes fault reports to standard error without allocating. write_to_stderr gathers the first 16
 * non-empty pieces into an iovec array and calls writev until every byte is out, retrying on EINTR
 * and resuming after short writes. report_fault turns the thread id and line number into Digits
 * and sends them, with the source location and text, as one gathered write.
 */
#include "core/fault.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tervalo {

void write_to_stderr(std::initializer_list<std::string_view> pieces) noexcept {
    constexpr std::size_t MOST = 16;
    iovec parts[MOST];
    int left = 0;
    for (const std::string_view piece : pieces) {
        if (piece.empty() || left == static_cast<int>(MOST)) continue;
        parts[left++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    iovec* next = parts;
    while (left > 0) {
        const ssize_t wrote = ::writev(STDERR_FILENO, next, left);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to say it
        }
        // A short write: go on from where it stopped.
        auto done = static_cast<std::size_t>(wrote);
        // Drops every entry the write finished; e.g. pieces of 10 and 5 bytes with 12 written: the
        // first goes, done becomes 2, and the second is trimmed to its last 3 bytes.
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void report_fault(const char* text, const std::source_location& where) {
    // The thread as the standard library prints its id.
    const Digits thread(static_cast<uint64_t>(pthread_self()));
    const Digits line(where.line());
    write_to_stderr({"tervalo._nativecore: internal fault in thread ", thread, " at ",
                     where.file_name(), ":", line, " (", where.function_name(), "): ", text,
                     "\n"});
}

}  // namespace tervalo
