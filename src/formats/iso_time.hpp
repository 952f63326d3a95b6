#pragma once
// The ledger's block time in the ISO 8601 form that JSON and the HTML report show.

#include <optional>
#include <string>
#include <string_view>

namespace qf {

// "Thu Jan  2 03:04:05 2025 UTC" (the form of utc_timestamp, four-digit year) as
// "2025-01-02T03:04:05Z"; nullopt for any other text. The weekday is not checked against the date.
std::optional<std::string> iso8601_utc(std::string_view datetime);

}  // namespace qf
