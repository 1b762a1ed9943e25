// The text forms of numbers, yes/no, index lists and quoted names used by every repr,
// message and JSON text. Each appends to a caller's buffer so a whole text is built in one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervalo::text {

// {:.N}: fixed decimals, exactly rounded on the binary value, ties to even; -0 keeps its sign.
void append_fixed(std::string& out, double value, int decimals);
// {}: shortest round-trip decimal, positional (no exponent), integral values without a point.
void append_plain(std::string& out, double value);
void append_int(std::string& out, int64_t value);
void append_uint(std::string& out, uint64_t value);
void append_bool(std::string& out, bool value);
// {:?} of indices: "[1, 2]".
void append_index_list(std::string& out, std::span<const uint64_t> values);
// {:?} of a UTF-8 text: double-quoted, with \\ \" \t \r \n \0 and \u{hex} escapes.
void append_quoted(std::string& out, std::string_view utf8);

std::string fixed(double value, int decimals);
std::string plain(double value);
std::string quoted(std::string_view utf8);

}  // namespace tervalo::text
