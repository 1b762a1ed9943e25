#include "core/fault.hpp"

#include <cstdio>
#include <sstream>
#include <thread>

namespace tervalo {

void report_fault(const char* text, const std::source_location& where) {
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    std::fprintf(stderr, "tervalo._nativecore: internal fault in thread %s at %s:%u (%s): %s\n",
                 thread.str().c_str(), where.file_name(), static_cast<unsigned>(where.line()),
                 where.function_name(), text);
    std::fflush(stderr);
}

}  // namespace tervalo
