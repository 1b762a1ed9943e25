// What the process writes to standard error when something fails: the report of an internal
// fault (thread, source location and text), shared by the Python binding (which then raises
// its fault exception) and the C interface (which then returns its failure value), and the
// one writer beneath it, which the engine's allocation failure uses too.
#pragma once

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>

namespace tervalo {

// Writes the pieces to standard error as one line's worth, in one system call where the system
// takes it whole, so that lines from several threads do not mix. Allocates nothing: a failure
// met while memory is short is written all the same.
void write_to_stderr(std::initializer_list<std::string_view> pieces) noexcept;

// A number's decimal digits in a buffer of its own, for write_to_stderr().
class Digits {
public:
    explicit Digits(uint64_t value) noexcept
        : size_(static_cast<std::size_t>(std::to_chars(text_, text_ + sizeof text_, value).ptr -
                                         text_)) {}
    operator std::string_view() const noexcept { return {text_, size_}; }

private:
    char text_[20];  // 2^64 - 1 has 20 digits
    std::size_t size_;
};

void report_fault(const char* text, const std::source_location& where);

}  // namespace tervalo
