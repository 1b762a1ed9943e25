#include "core/fault.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>

namespace tervalo {

// Nothing here allocates: a fault met while memory is short is reported all the same. The
// numbers go through fixed buffers, the text straight to the unbuffered stream, held for the
// whole line so that reports from several threads do not mix.
void report_fault(const char* text, const std::source_location& where) {
    char thread[24];  // the thread as the standard library prints its id
    char line[12];
    *std::to_chars(thread, thread + sizeof thread - 1, static_cast<unsigned long>(pthread_self()))
         .ptr = '\0';
    *std::to_chars(line, line + sizeof line - 1, where.line()).ptr = '\0';
    const char* const pieces[] = {"tervalo._nativecore: internal fault in thread ", thread,
                                  " at ", where.file_name(), ":", line, " (",
                                  where.function_name(), "): ", text, "\n"};
    flockfile(stderr);
    for (const char* piece : pieces) std::fputs(piece, stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

}  // namespace tervalo
