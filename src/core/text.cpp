#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tervalo::text {
namespace {

// Shared NaN/inf rule; returns true when it wrote the value.
bool append_non_finite(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

template <class... Format>
void append_chars(std::string& out, double value, Format... format) {
    // 1e308 has 309 integer digits; the rest is the requested decimals.
    char buf[1100];
    auto res = std::to_chars(buf, buf + sizeof buf, value, format...);
    out.append(buf, res.ptr);
}

// Python's rule of printability: every character but the other (C*) and separator (Z*)
// categories, the ASCII space excepted.
bool is_printable(UChar32 c) {
    if (c == 0x20) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_unicode_escape(std::string& out, uint32_t c) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, c, 16);
    out += "\\u{";
    out.append(buf, res.ptr);
    out += '}';
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
    if (append_non_finite(out, value)) return;
    if (decimals < 0) decimals = 0;
    if (decimals > 700) decimals = 700;
    append_chars(out, value, std::chars_format::fixed, decimals);
}

void append_plain(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
    // From 2^53 on every double is an integer, and the fixed form writes all of its exact
    // digits; the shortest digits that read back are fewer, padded with zeros to the point.
    // Below 2^53 the fixed form is already the shortest.
    if (std::fabs(value) < 0x1p53) {
        append_chars(out, value, std::chars_format::fixed);
        return;
    }
    char buf[32];  // "-d.dddddddddddddddde+308"
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* const e = std::find(buf, res.ptr, 'e');
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
    const size_t mark = out.size();
    for (const char* c = buf; c != e; ++c) {
        if (*c != '.') out += *c;
    }
    const size_t digits = out.size() - mark - (value < 0 ? 1 : 0);
    out.append(static_cast<size_t>(exponent) + 1 - digits, '0');
}

void append_int(std::string& out, int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_uint(std::string& out, uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_index_list(std::string& out, std::span<const uint64_t> values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        append_uint(out, values[i]);
    }
    out += ']';
}

void append_quoted(std::string& out, std::string_view utf8) {
    out += '"';
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const size_t n = utf8.size();
    size_t pos = 0;
    while (pos < n) {
        // Printable ASCII other than the two escaped marks is copied in runs.
        size_t run = pos;
        while (run < n && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '\\' && s[run] != '"') ++run;
        out.append(utf8.substr(pos, run - pos));
        pos = run;
        if (pos == n) break;
        // ICU's decoder counts in int32_t: it reads each character from its own start, over
        // the at most 4 bytes a UTF-8 character takes, so a text of any length is read whole.
        const size_t start = pos;
        const int32_t window = static_cast<int32_t>(std::min<size_t>(n - pos, 4));
        int32_t len = 0;
        UChar32 c;
        U8_NEXT(s + start, len, window, c);
        pos += static_cast<size_t>(len);
        if (c < 0) {  // not well-formed UTF-8: escape the byte itself
            append_unicode_escape(out, s[start]);
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
                    append_unicode_escape(out, static_cast<uint32_t>(c));
                } else {
                    out.append(utf8.substr(start, pos - start));
                }
        }
    }
    out += '"';
}

void Arg::append(std::string& out, std::string_view spec) const {
    if (const double* d = std::get_if<double>(&v_)) {
        if (spec.size() > 2 && spec[0] == ':' && spec[1] == '.') {
            int decimals = 0;
            std::from_chars(spec.data() + 2, spec.data() + spec.size(), decimals);
            append_fixed(out, *d, decimals);
        } else {
            append_plain(out, *d);
        }
    } else if (const bool* b = std::get_if<bool>(&v_)) {
        append_bool(out, *b);
    } else if (const int64_t* i = std::get_if<int64_t>(&v_)) {
        append_int(out, *i);
    } else if (const uint64_t* u = std::get_if<uint64_t>(&v_)) {
        append_uint(out, *u);
    } else if (const auto* t = std::get_if<std::string_view>(&v_)) {
        if (spec == ":?") {
            append_quoted(out, *t);
        } else {
            out += *t;
        }
    } else {
        append_index_list(out, std::get<std::span<const uint64_t>>(v_));
    }
}

std::string format(std::string_view pattern, std::initializer_list<Arg> args) {
    std::string out;
    out.reserve(pattern.size() + 16 * args.size());
    const Arg* next = args.begin();
    size_t i = 0;
    while (i < pattern.size()) {
        const size_t open = pattern.find('{', i);
        const size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
        if (close == std::string_view::npos) {
            out.append(pattern.substr(i));
            break;
        }
        out.append(pattern.substr(i, open - i));
        if (next != args.end()) (next++)->append(out, pattern.substr(open + 1, close - open - 1));
        i = close + 1;
    }
    return out;
}

std::string fixed(double value, int decimals) {
    std::string s;
    append_fixed(s, value, decimals);
    return s;
}

std::string plain(double value) {
    std::string s;
    append_plain(s, value);
    return s;
}

std::string quoted(std::string_view utf8) {
    std::string s;
    append_quoted(s, utf8);
    return s;
}

}  // namespace tervalo::text
