#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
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
        // Integers from 2^53 on: their shortest digits, then zeros, not their exact digits.
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {0x1p60, "1152921504606847000"},
        {-0x1p60, "-1152921504606847000"},
        {static_cast<double>(3e17f), "299999995292024800"},
        {1e22, "10000000000000000000000"},
        {123456789012345680.0, "123456789012345680"},
    };
    for (const Case& c : cases) EXPECT_EQ(plain(c.value), c.text);
    const std::string max = plain(std::numeric_limits<double>::max());
    EXPECT_EQ(max.size(), 309u);
    EXPECT_EQ(max.substr(0, 18), "179769313486231570");
    EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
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

// A read-only text of `size` bytes that costs one `block` of memory: the block mapped again
// and again at consecutive addresses. Holds a null data() when the mappings cannot be made.
class RepeatedText {
public:
    RepeatedText(const std::string& block, size_t size) {
        const size_t b = block.size();
        reps_ = (size + b - 1) / b;
        const int fd = memfd_create("repeated-text", 0);
        if (fd < 0) return;
        void* base = MAP_FAILED;
        if (ftruncate(fd, static_cast<off_t>(b)) == 0 &&
            pwrite(fd, block.data(), b, 0) == static_cast<ssize_t>(b)) {
            base = mmap(nullptr, reps_ * b, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
        }
        if (base != MAP_FAILED) {
            base_ = static_cast<char*>(base);
            for (size_t r = 0; r < reps_ && base_; ++r) {
                if (mmap(base_ + r * b, b, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
                    munmap(base_, reps_ * b);
                    base_ = nullptr;
                }
            }
        }
        close(fd);
        bytes_ = reps_ * b;
    }
    ~RepeatedText() {
        if (base_) munmap(base_, bytes_);
    }
    const char* data() const { return base_; }

private:
    char* base_ = nullptr;
    size_t reps_ = 0;
    size_t bytes_ = 0;
};

// A text longer than 2^31 bytes is quoted whole (a 32-bit count made it "\"\""), with a
// two-byte character across byte 2^31 - 1, the largest int32_t count. Costs about 2 GiB for the
// quoted copy.
TEST(TextQuoted, QuotesATextLongerThan2Pow31Bytes) {
    const size_t block = size_t{1} << 20;
    // Each block ends with the first byte of U+00E9 and starts with its second, so one 'é'
    // sits across every block boundary; the rest is 'Q'.
    std::string pattern(block, 'Q');
    pattern.front() = '\xa9';
    pattern.back() = '\xc3';
    const size_t length = (size_t{1} << 31) + 5;
    RepeatedText repeated(pattern, length + 1);
    if (!repeated.data()) GTEST_SKIP() << "cannot map the repeated text";
    const std::string_view text(repeated.data() + 1, length);  // from the first 'Q'
    ASSERT_EQ(static_cast<unsigned char>(text[(size_t{1} << 31) - 2]), 0xc3);

    std::string out;
    out.reserve(length + 2);
    append_quoted(out, text);
    // Every character is printable, so the quoted text is the text between two quotes.
    ASSERT_EQ(out.size(), length + 2);
    EXPECT_EQ(out.front(), '"');
    EXPECT_EQ(out.back(), '"');
    EXPECT_EQ(std::memcmp(out.data() + 1, text.data(), length), 0);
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
