#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "core/fault.hpp"

namespace {

// While set, every allocation on this thread fails.
thread_local bool refuse_allocations = false;

}  // namespace

void* operator new(std::size_t n) {
    if (refuse_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Out of line: inlined, the compiler takes free() after a new-expression for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tervalo {
namespace {

TEST(Fault, ReportNeedsNoMemory) {
    const std::source_location where = std::source_location::current();
    std::ostringstream expected;
    expected << "tervalo._nativecore: internal fault in thread " << std::this_thread::get_id()
             << " at " << where.file_name() << ":" << where.line() << " ("
             << where.function_name() << "): broken\n";
    testing::internal::CaptureStderr();
    refuse_allocations = true;
    report_fault("broken", where);
    refuse_allocations = false;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected.str());
}

}  // namespace
}  // namespace tervalo
