#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace tervalo::text {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TextFixed, RoundsExactBinaryValueTiesToEven) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {2.5, 0, "2"},        {3.5, 0, "4"},         {0.125, 2, "0.12"},  {0.375, 2, "0.38"},
        {3.0, 0, "3"},        {1.0, 1, "1.0"},       {-0.0, 2, "-0.00"},  {-0.0, 0, "-0"},
        {-1.25, 1, "-1.2"},   {2.675, 2, "2.67"},    {1e21, 0, "1000000000000000000000"},
        {kNaN, 2, "NaN"},     {kInf, 3, "inf"},      {-kInf, 0, "-inf"},  {0.1, 3, "0.100"},
        {2501.86, 1, "2501.9"}, {-kNaN, 1, "NaN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value << " {:." << c.decimals << "}";
    }
}

TEST(TextPlain, ShortestRoundTripWithoutExponent) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1"},
        {2.0, "2"},
        {-0.0, "-0"},
        {0.0, "0"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {0.8999999999999999, "0.8999999999999999"},
        {-1.5, "-1.5"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {123456789.125, "123456789.125"},
    };
    for (const Case& c : cases) EXPECT_EQ(plain(c.value), c.text);
    // The largest finite double writes all its digits.
    EXPECT_EQ(plain(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(TextIntegers, IntegersBoolsAndIndexLists) {
    std::string s;
    append_int(s, -42);
    s += ' ';
    append_uint(s, 18446744073709551615ull);
    s += ' ';
    append_bool(s, true);
    append_bool(s, false);
    EXPECT_EQ(s, "-42 18446744073709551615 truefalse");

    std::string empty, some;
    append_index_list(empty, {});
    std::vector<uint64_t> idx{0, 3, 12};
    append_index_list(some, idx);
    EXPECT_EQ(empty, "[]");
    EXPECT_EQ(some, "[0, 3, 12]");
}

TEST(TextQuoted, EscapesControlCombiningAndUnprintable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"bowline", "\"bowline\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there", "\"tab\\there\""},
        {"cr\rlf\n", "\"cr\\rlf\\n\""},
        {"it's", "\"it's\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
        {"Stra\xc3\x9f" "e", "\"Stra\xc3\x9f" "e\""},  // printable non-ASCII stays
        {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},     // no-break space is a separator
        {"zw\xe2\x80\x8bj", "\"zw\\u{200b}j\""}, // zero-width space (format)
        {"\xf0\x9f\xa7\x97", "\"\xf0\x9f\xa7\x97\""},  // an emoji is printable
        {"a b", "\"a b\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
    EXPECT_EQ(quoted(std::string_view("nul\0x", 5)), "\"nul\\0x\"");
}

}  // namespace
}  // namespace tervalo::text

namespace tervalo::text {
namespace {

TEST(TextFormat, FillsTemplatesWithEachForm) {
    std::vector<uint64_t> idx{1, 0};
    EXPECT_EQ(format("R(pieces={}, belay={:.2} kN, drag\u00d7{:.2})", {uint64_t{3}, 2.1055, 2.8497}),
              "R(pieces=3, belay=2.11 kN, drag\u00d72.85)");
    EXPECT_EQ(format("F(failed={:?}, cascade={})", {idx, true}), "F(failed=[1, 0], cascade=true)");
    EXPECT_EQ(format("{} {:?} {} {}", {"WORN", "a\"b", -0.0, int64_t{-4}}),
              "WORN \"a\\\"b\" -0 -4");
    EXPECT_EQ(format("\u2212{:.1}%", {-2.25}), "\u2212-2.2%");
    EXPECT_EQ(format("no fields", {}), "no fields");
}

}  // namespace
}  // namespace tervalo::text
