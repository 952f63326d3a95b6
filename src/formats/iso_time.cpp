/*
 * Turns the ledger's fixed-width English timestamp into ISO 8601 by checking each position of the
 * text and then copying or rewriting its parts. Text that departs from the layout yields no result
 * rather than a partial one.
 */
#include "formats/iso_time.hpp"

#include <array>
#include <cstddef>

namespace qf {
namespace {

constexpr std::array<std::string_view, 7> k_weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> k_month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the two characters at `at` ("07", " 7" when `space_padded`), or -1.
int two_digits(std::string_view s, std::size_t at, bool space_padded = false) {
    // Reads two positions without a bounds check, so the caller has to test the length first. The
    // -1 falls below each lower limit in iso8601_utc and is rejected there.
    const char high = s[at];
    const char low = s[at + 1];
    if (!is_digit(low) || !(is_digit(high) || (space_padded && high == ' '))) {
        return -1;
    }
    return (high == ' ' ? 0 : (high - '0') * 10) + (low - '0');
}

}  // namespace

std::optional<std::string> iso8601_utc(std::string_view t) {
    // Www Mmm dd HH:MM:SS YYYY UTC
    // 0   4   8  11 14 17 20   25
    if (t.size() != 28 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' || t[16] != ':' ||
        t[19] != ' ' || t.substr(24) != " UTC") {
        return std::nullopt;
    }
    bool weekday_known = false;
    for (const std::string_view name : k_weekday_names) {
        weekday_known = weekday_known || t.substr(0, 3) == name;
    }
    // Ends at 12 when no name matches, which is rejected below. A match counts from 0, so Jan
    // gives 0 and is written as 01.
    std::size_t month = 0;
    while (month < k_month_names.size() && t.substr(4, 3) != k_month_names[month]) {
        ++month;
    }
    const int day = two_digits(t, 8, true);
    const int hour = two_digits(t, 11);
    const int minute = two_digits(t, 14);
    const int second = two_digits(t, 17);
    const bool year_digits = is_digit(t[20]) && is_digit(t[21]) && is_digit(t[22]) && is_digit(t[23]);
    // 60 is let through for a leap second. The day is held to 31 whatever the month.
    if (!weekday_known || month == k_month_names.size() || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60 || !year_digits) {
        return std::nullopt;
    }
    std::string iso;
    iso.reserve(20);
    // Needs 0 to 99, which the checks above ensure: 7 gives 07.
    const auto put2 = [&](int v) {
        iso.push_back(static_cast<char>('0' + v / 10));
        iso.push_back(static_cast<char>('0' + v % 10));
    };
    iso.append(t.substr(20, 4)).push_back('-');
    put2(static_cast<int>(month) + 1);
    iso.push_back('-');
    put2(day);
    iso.push_back('T');
    put2(hour);
    iso.push_back(':');
    put2(minute);
    iso.push_back(':');
    put2(second);
    iso.push_back('Z');
    return iso;
}

}  // namespace qf
