/*
 * Tests the name lookup shared by the knot, rock and belay device enums: names match in any ASCII
 * case, and codes and canonical names match table order. Out-of-range codes and unknown text are
 * refused, and the error quotes the caller's text with escapes. Lookup runs in constant
 * expressions, and per-member model tables must have exactly one value per member.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/names.hpp"

namespace tervalo {
namespace {

using namespace std::string_view_literals;

// Shifts only the bytes 'a' to 'z' down by 0x20, so multi-byte UTF-8 sequences pass through
// unchanged.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return out;
}

// Every accepted name, in any ASCII case, finds its own row's member and nothing else.
template <class E>
void expect_every_name_round_trips() {
    // The rows hold every accepted name, aliases included, so each alias must map back to its own
    // member.
    for (const auto& row : NameTable<E>::names) {
        EXPECT_EQ(from_name<E>(row.name), row.member) << row.name;
        EXPECT_EQ(from_name<E>(upper(row.name)), row.member) << row.name;
    }
}

TEST(Names, EveryAcceptedNameInAnyCase) {
    expect_every_name_round_trips<KnotType>();
    expect_every_name_round_trips<RockType>();
    expect_every_name_round_trips<BelayDevice>();
}

TEST(Names, CodesAndCanonicalNames) {
    // The array index is the code: entry c must be canonical_name of code c and must parse back to
    // c.
    const std::string_view knots[] = {
        "figure_eight_retrace", "figure_eight_on_bight", "bowline",           "clove_hitch",
        "munter_hitch",         "double_fishermans",     "overhand_on_bight", "alpine_butterfly"};
    for (uint32_t c = 0; c < 8; ++c) {
        EXPECT_EQ(canonical_name(static_cast<KnotType>(c)), knots[c]);
        EXPECT_EQ(code(*from_name<KnotType>(knots[c])), c);
    }
    const std::string_view rocks[] = {"granite", "limestone", "sandstone", "basalt", "ice"};
    for (uint32_t c = 0; c < 5; ++c) EXPECT_EQ(code(*from_name<RockType>(rocks[c])), c);
    const std::string_view devices[] = {"atc", "grigri", "tube", "reverso",
                                        "reverso_guide", "megajul", "giga_jul", "click_up",
                                        "i_device", "sum", "munter"};
    for (uint32_t c = 0; c < 11; ++c) {
        EXPECT_EQ(canonical_name(static_cast<BelayDevice>(c)), devices[c]);
        EXPECT_EQ(code(*from_name<BelayDevice>(devices[c])), c);
    }
    // Ten is the last device code, so eleven is past the end.
    EXPECT_EQ(from_code<BelayDevice>(10), BelayDevice::Munter);
    EXPECT_EQ(from_code<BelayDevice>(11), std::nullopt);
    EXPECT_EQ(from_code<RockType>(-1), std::nullopt);
    // Two to the 32nd would become 0 if cut to 32 bits, so the whole 64-bit value must be
    // range-checked.
    EXPECT_EQ(from_code<KnotType>(int64_t{1} << 32), std::nullopt);
}

struct KnotCase {
    std::string_view name;
    std::optional<KnotType> expected;
};

// Matching ignores ASCII case but allows no trimming, prefix, extra character or other separator.
// Only the listed aliases, such as FIGURE_8 or munter, are added. The embedded NUL case is
// refused, so the full view length is compared rather than a C string.
TEST(Names, KnotLookupRule) {
    const KnotCase cases[] = {
        {"bowline", KnotType::Bowline},
        {"BOWLINE", KnotType::Bowline},
        {"bOwLiNe", KnotType::Bowline},
        {"FIGURE_8", KnotType::FigureEightRetrace},
        {"Figure8_On_Bight", KnotType::FigureEightOnBight},
        {"munter", KnotType::MunterHitch},
        {"Double_Fishermans_Bend", KnotType::DoubleFishermans},
        {"", std::nullopt},
        {" bowline", std::nullopt},
        {"bowline ", std::nullopt},
        {"bow line", std::nullopt},
        {"bowlin", std::nullopt},
        {"bowlinee", std::nullopt},
        {"figure-8", std::nullopt},
        {"figure_eight", std::nullopt},
        {"figure8", std::nullopt},
        {"figure.8", std::nullopt},
        {"bowline\0"sv, std::nullopt},
        {"BOWL\xC4\xB0NE", std::nullopt},  // dotted capital I: no Unicode folding
        {"bowl\xC4\xB1ne", std::nullopt},  // dotless small i
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_name<KnotType>(c.name), c.expected) << '"' << c.name << '"';
    }
}

// Each enum has its own table: a newline is not trimmed, and a name from another table is refused.
TEST(Names, RockAndDeviceLookupRule) {
    EXPECT_EQ(from_name<RockType>("Ice"), RockType::Ice);
    EXPECT_EQ(from_name<RockType>("GRANITE"), RockType::Granite);
    EXPECT_EQ(from_name<RockType>("granite\n"), std::nullopt);
    EXPECT_EQ(from_name<RockType>("granit\xC3\xA9"), std::nullopt);  // accented final e
    EXPECT_EQ(from_name<RockType>(""), std::nullopt);
    EXPECT_EQ(from_name<RockType>("munter"), std::nullopt);

    // Both the joined and the underscored spellings of GigaJul and IDevice are accepted, yet
    // mega_jul is not, so only listed spellings match.
    EXPECT_EQ(from_name<BelayDevice>("GigaJul"), BelayDevice::GigaJul);
    EXPECT_EQ(from_name<BelayDevice>("GIGA_JUL"), BelayDevice::GigaJul);
    EXPECT_EQ(from_name<BelayDevice>("IDevice"), BelayDevice::IDevice);
    EXPECT_EQ(from_name<BelayDevice>("mega_jul"), std::nullopt);
    EXPECT_EQ(from_name<BelayDevice>("reverso guide"), std::nullopt);
    EXPECT_EQ(from_name<BelayDevice>("munter_hitch"), std::nullopt);
    // One name, two tables, two codes.
    EXPECT_EQ(code(*from_name<BelayDevice>("munter")), 10u);
    // The same text gives device code 10 and knot code 4, because each table numbers its own
    // members.
    EXPECT_EQ(code(*from_name<KnotType>("MUNTER")), 4u);
}

// static_assert forces these lookups to run at compile time, so from_name and canonical_name must
// stay constexpr.
TEST(Names, LookupIsConstexpr) {
    static_assert(from_name<KnotType>("Butterfly") == KnotType::AlpineButterfly);
    static_assert(!from_name<BelayDevice>("").has_value());
    static_assert(canonical_name(RockType::Basalt) == "basalt");
}

struct MessageCase {
    std::string_view name;
    std::string_view message;
};

TEST(Names, UnknownKnotMessageQuotesCallersText) {
    const MessageCase cases[] = {
        {"", R"(unknown knot type: "")"},
        {"BOWLIN", R"(unknown knot type: "BOWLIN")"},
        {"a\tb", R"(unknown knot type: "a\tb")"},
        {"say \"hi\"", R"(unknown knot type: "say \"hi\"")"},
        {"back\\slash", R"(unknown knot type: "back\\slash")"},
        {"it's", R"(unknown knot type: "it's")"},
        {"cr\r lf\n", R"(unknown knot type: "cr\r lf\n")"},
        {"nul\0"sv, R"(unknown knot type: "nul\0")"},
        {"bell\x07", R"(unknown knot type: "bell\u{7}")"},
        {"BOWL\xC4\xB0NE", "unknown knot type: \"BOWL\xC4\xB0NE\""},   // printable: unchanged
        {"e\xCC\x81", R"(unknown knot type: "e\u{301}")"},             // combining acute
        {"zw\xE2\x80\x8B", R"(unknown knot type: "zw\u{200b}")"},      // zero-width space
    };
    for (const auto& c : cases) {
        const auto r = parse_knot(c.name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_EQ(parse_knot("Overhand").value(), KnotType::OverhandOnBight);
}

// Each enum has its own message prefix, and parse_name accepts names in any case.
TEST(Names, RockAndDeviceMessagePrefixes) {
    EXPECT_EQ(parse_name<RockType>("granit\xC3\xA9").error(),
              "unknown rock type: \"granit\xC3\xA9\"");
    EXPECT_EQ(parse_name<BelayDevice>("Mega_Jul").error(), R"(unknown belay device: "Mega_Jul")");
    EXPECT_EQ(parse_name<BelayDevice>("SUM").value(), BelayDevice::Sum);
}

// A model table takes exactly one value per member: a list short or long by one is refused
// at compile time, so no member indexes past the values.
template <class E, std::size_t N>
constexpr bool table_of_size = requires(const double (&values)[N]) { per_member<E>(values); };

// The member counts are 8 knots, 11 devices and 5 rocks. These must change along with the enums.
static_assert(table_of_size<KnotType, 8> && !table_of_size<KnotType, 7> &&
              !table_of_size<KnotType, 9>);
static_assert(table_of_size<BelayDevice, 11> && !table_of_size<BelayDevice, 10>);
static_assert(table_of_size<RockType, 5> && !table_of_size<RockType, 6>);

// A model table can be read by member or by its integer code, and it holds exactly count entries.
TEST(Names, ModelTablesReadByMemberAndCode) {
    constexpr auto table = per_member<RockType>({1.0, 2.0, 3.0, 4.0, 5.0});
    EXPECT_EQ(table[RockType::Basalt], 4.0);
    EXPECT_EQ(table[RockType::Granite], table[0]);
    EXPECT_EQ(table.size(), NameTable<RockType>::count);
}

}  // namespace
}  // namespace tervalo
