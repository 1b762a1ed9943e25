// The text forms of numbers, yes/no, index lists and quoted names used by every repr,
// message and JSON text. Each appends to a caller's buffer so a whole text is built in one.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// One value of a template: {} takes its plain form, {:.N} a float's fixed form, {:?} a text's
// quoted form or an index list; a text under {} is written unchanged.
class Arg {
public:
    Arg(double v) : v_(v) {}
    Arg(bool v) : v_(v) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Arg(I v) {
        if constexpr (std::is_signed_v<I>) {
            v_ = static_cast<int64_t>(v);
        } else {
            v_ = static_cast<uint64_t>(v);
        }
    }
    Arg(std::string_view v) : v_(v) {}
    Arg(const char* v) : v_(std::string_view(v)) {}
    Arg(const std::string& v) : v_(std::string_view(v)) {}
    Arg(const std::vector<uint64_t>& v) : v_(std::span<const uint64_t>(v)) {}

    void append(std::string& out, std::string_view spec) const;

private:
    std::variant<double, bool, int64_t, uint64_t, std::string_view, std::span<const uint64_t>> v_;
};

// Fills a template such as "RouteFriction(pieces={}, belay={:.2} kN)" in one buffer.
std::string format(std::string_view pattern, std::initializer_list<Arg> args);

std::string fixed(double value, int decimals);
std::string plain(double value);
std::string quoted(std::string_view utf8);

}  // namespace tervalo::text
