// The closed name tables of knots, rock types and belay devices, the one lookup rule every
// name table shares (climbing styles keep their table beside their model, in risk.hpp), and
// the shape of the model tables indexed by a member. A member's code is its number: the C
// interface passes it, and every model table is indexed by it, so the enumerators below fix
// the layout of those tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace tervalo {

enum class KnotType : uint8_t {
    FigureEightRetrace = 0,
    FigureEightOnBight = 1,
    Bowline = 2,
    CloveHitch = 3,
    MunterHitch = 4,
    DoubleFishermans = 5,
    OverhandOnBight = 6,
    AlpineButterfly = 7,
};

enum class RockType : uint8_t {
    Granite = 0,
    Limestone = 1,
    Sandstone = 2,
    Basalt = 3,
    Ice = 4,
};

enum class BelayDevice : uint8_t {
    Atc = 0,
    Grigri = 1,
    Tube = 2,
    Reverso = 3,
    ReversoGuide = 4,
    Megajul = 5,
    GigaJul = 6,
    ClickUp = 7,
    IDevice = 8,
    Sum = 9,
    Munter = 10,
};

template <class E>
struct NamedMember {
    std::string_view name;
    E member;
};

// NameTable<E>: `count` members, every accepted name (lower-case ASCII, the canonical name
// of each member first), and the prefix of the message for a name that is not accepted.
template <class E>
struct NameTable;

template <>
struct NameTable<KnotType> {
    static constexpr std::size_t count = 8;
    static constexpr std::string_view unknown_prefix = "unknown knot type: ";
    static constexpr std::array<NamedMember<KnotType>, 15> names{{
        {"figure_eight_retrace", KnotType::FigureEightRetrace},
        {"figure8_retrace", KnotType::FigureEightRetrace},
        {"figure_8", KnotType::FigureEightRetrace},  // the retraced eight, not the bight
        {"figure_eight_on_bight", KnotType::FigureEightOnBight},
        {"figure8_on_bight", KnotType::FigureEightOnBight},
        {"bowline", KnotType::Bowline},
        {"clove_hitch", KnotType::CloveHitch},
        {"munter_hitch", KnotType::MunterHitch},
        {"munter", KnotType::MunterHitch},
        {"double_fishermans", KnotType::DoubleFishermans},
        {"double_fishermans_bend", KnotType::DoubleFishermans},
        {"overhand_on_bight", KnotType::OverhandOnBight},
        {"overhand", KnotType::OverhandOnBight},
        {"alpine_butterfly", KnotType::AlpineButterfly},
        {"butterfly", KnotType::AlpineButterfly},
    }};
};

template <>
struct NameTable<RockType> {
    static constexpr std::size_t count = 5;
    static constexpr std::string_view unknown_prefix = "unknown rock type: ";
    static constexpr std::array<NamedMember<RockType>, 5> names{{
        {"granite", RockType::Granite},
        {"limestone", RockType::Limestone},
        {"sandstone", RockType::Sandstone},
        {"basalt", RockType::Basalt},
        {"ice", RockType::Ice},
    }};
};

template <>
struct NameTable<BelayDevice> {
    static constexpr std::size_t count = 11;
    static constexpr std::string_view unknown_prefix = "unknown belay device: ";
    static constexpr std::array<NamedMember<BelayDevice>, 14> names{{
        {"atc", BelayDevice::Atc},
        {"grigri", BelayDevice::Grigri},
        {"tube", BelayDevice::Tube},
        {"reverso", BelayDevice::Reverso},
        {"reverso_guide", BelayDevice::ReversoGuide},
        {"megajul", BelayDevice::Megajul},  // no underscored form, unlike its siblings
        {"giga_jul", BelayDevice::GigaJul},
        {"gigajul", BelayDevice::GigaJul},
        {"click_up", BelayDevice::ClickUp},
        {"clickup", BelayDevice::ClickUp},
        {"i_device", BelayDevice::IDevice},
        {"idevice", BelayDevice::IDevice},
        {"sum", BelayDevice::Sum},
        {"munter", BelayDevice::Munter},  // also a knot name; each lookup reads its own table
    }};
};

template <class E>
constexpr uint32_t code(E member) {
    return static_cast<uint32_t>(member);
}

// The member numbered `c`, or nullopt outside the table (each C caller picks its own fallback).
template <class E>
constexpr std::optional<E> from_code(int64_t c) {
    if (c < 0 || static_cast<uint64_t>(c) >= NameTable<E>::count) return std::nullopt;
    return static_cast<E>(c);
}

namespace detail {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
}

// Same bytes as the ASCII-lower-cased `name`. Lowering byte by byte while comparing equals
// comparing a lowered copy: bytes of non-ASCII characters (0x80 and up) are left alone and
// never equal an accepted byte, so such a name never matches.
constexpr bool matches_lowered(std::string_view name, std::string_view accepted) {
    if (name.size() != accepted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != accepted[i]) return false;
    }
    return true;
}

template <class E>
constexpr bool table_is_sound() {
    const auto& names = NameTable<E>::names;
    std::size_t next_code = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view n = names[i].name;
        if (n.empty()) return false;
        for (char ch : n) {
            if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (names[j].name == n) return false;
        }
        // Rows are grouped by member in code order, canonical name first.
        const std::size_t c = code(names[i].member);
        if (c == next_code) {
            ++next_code;
        } else if (c + 1 != next_code) {
            return false;
        }
    }
    return next_code == NameTable<E>::count;
}

static_assert(table_is_sound<KnotType>());
static_assert(table_is_sound<RockType>());
static_assert(table_is_sound<BelayDevice>());

}  // namespace detail

// A model's value for each member of E, indexed by the member or by its code.
template <class E, class T>
struct PerMember : std::array<T, NameTable<E>::count> {
    using std::array<T, NameTable<E>::count>::operator[];
    constexpr const T& operator[](E member) const { return (*this)[code(member)]; }
};

// A model table from one value per member of E, in code order. A list that misses or adds a
// member does not compile, so a name added to a table cannot index past its values.
template <class E, class T, std::size_t N>
    requires(N == NameTable<E>::count)
consteval PerMember<E, T> per_member(const T (&values)[N]) {
    PerMember<E, T> table{};
    for (std::size_t i = 0; i < N; ++i) table[i] = values[i];
    return table;
}

// The lookup rule of every name table: an exact byte match of the ASCII-lower-cased name,
// no trimming, no other normalisation. The empty name matches nothing.
template <class E>
constexpr std::optional<E> from_name(std::string_view name) {
    for (const auto& row : NameTable<E>::names) {
        if (detail::matches_lowered(name, row.name)) return row.member;
    }
    return std::nullopt;
}

// The first accepted name of a member: the one docstrings and the C world's belayer use.
template <class E>
constexpr std::string_view canonical_name(E member) {
    for (const auto& row : NameTable<E>::names) {
        if (row.member == member) return row.name;
    }
    return {};
}

// The error for a name no table accepts: `prefix` then the caller's text, quoted and escaped.
ModelError unknown_name_error(std::string_view prefix, std::string_view name);

// from_name, or the table's "unknown ...: " error.
template <class E>
Expected<E> parse_name(std::string_view name) {
    if (auto member = from_name<E>(name)) return *member;
    return unknown_name_error(NameTable<E>::unknown_prefix, name);
}

inline Expected<KnotType> parse_knot(std::string_view name) { return parse_name<KnotType>(name); }

}  // namespace tervalo
