#pragma once
// Tables of cases for parameterised tests: each case type has a `name` field, which names the
// generated test and is what a failure prints in place of the case's bytes.

#include <ostream>
#include <string>

namespace qftest {

// The test name of a case: INSTANTIATE_TEST_SUITE_P(Table, Suite, values, qftest::case_name).
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

// Prints a case as its name. A test file brings it in with `using qftest::PrintTo;` in the
// namespace of its case types, where the test framework looks for it.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace qftest
