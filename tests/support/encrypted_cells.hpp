#pragma once
// Encrypted cells made once per test program for the fixture keys, shared by the cell-pass tests.

#include "operations/key_commands.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qftest {

inline const std::string k_pair_a_public = test_data("pair_a/public.qfp");
inline const std::string k_pair_a_secret = test_data("pair_a/secret.qfs");
inline const std::string k_pair_b_public = test_data("pair_b/public.qfp");

// Values under pair a ("Alice", one with a comma, quotes and a line break, the empty text) and
// one under pair b ("Bob"); made once, as each is a public-key operation with fresh padding. `Base`
// is the test class (testing::Test, or a parameterised one).
template <typename Base>
class CellsFixture : public Base {
protected:
    static void SetUpTestSuite() {
        alice = qf::encrypt_text(k_pair_a_public, "Alice", {});
        with_specials = qf::encrypt_text(k_pair_a_public, "one, \"two\"\r\nthree", {});
        empty = qf::encrypt_text(k_pair_a_public, "", {});
        other_pair = qf::encrypt_text(k_pair_b_public, "Bob", {});
    }
    static inline std::string alice, with_specials, empty, other_pair;
};
using CellsTest = CellsFixture<testing::Test>;

}  // namespace qftest
