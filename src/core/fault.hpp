// The report of an internal fault on standard error: thread, source location and text.
// Shared by the Python binding (which then raises its fault exception) and the C interface
// (which then returns its failure value).
#pragma once

#include <source_location>

namespace tervalo {

void report_fault(const char* text, const std::source_location& where);

}  // namespace tervalo
