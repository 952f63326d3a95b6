// The hash chain: the block digest, the rule that its input splits one way, and the timestamp text.
#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "support/ledger_tree.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace qftest;

namespace {

constexpr const char* k_genesis_time = "Thu Jan  2 03:04:05 2025 UTC";
constexpr const char* k_genesis_hash = "0414748fa886636c640bb3cfea64126aa90d3bb3a3c10b67b4ba380be8a87c8f";

struct HashCase {
    const char* what;
    std::vector<std::string> texts;  // previous, csv, comment, datetime
    const char* digest;
};

TEST(HashBlock, DigestOfTheJoinedUtf8Texts) {
    const std::vector<HashCase> cases = {
        {"genesis", {"None", "Create Your New CSV Content Here", "Quillfen Initialized", k_genesis_time}, k_genesis_hash},
        {"all texts empty: separators only", {"", "", "", ""},
         "5e12f2faf414f0481ea7b66f43d52ffee0b35965281cd2cae8850e6cd0844bf4"},
        {"separator inside a text is not escaped (1)", {"a | b", "c", "", ""},
         "e5d47d7ed40b03afbd3047209fa790066174c419c9ff8ca91b5f5f0df5a53385"},
        {"separator inside a text is not escaped (2)", {"a", "b | c", "", ""},
         "e5d47d7ed40b03afbd3047209fa790066174c419c9ff8ca91b5f5f0df5a53385"},
        {"ampersand as a character", {"None", "&", "x", "y"},
         "91e518c6346541e95c462cf100bbbbd8815d80db588111ee83696c4e73afe50a"},
        {"escaped form is a different text", {"None", "&amp;", "x", "y"},
         "53ee239748aa5ea52195f3f187e23b308f8e99ac5f41364686a1018ee6860a32"},
        {"code point above U+FFFF as four UTF-8 bytes", {"None", "\xf0\x9f\x98\x80", "x", "y"},
         "83a786ef54943ea1908b1fb44042cfa66c6e378c815f84c0dea5dbf91372a8e8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qf::hash_block(c.texts[0], c.texts[1], c.texts[2], c.texts[3]), c.digest) << c.what;
    }
}

TEST(FindSplitFault, NamesTheFieldThatLetsTheSeparatorMove) {
    struct Case {
        const char* comment;
        const char* datetime;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"Quillfen Updated", "Thu Jan  2 03:04:05 2025 UTC", ""},
        {"", "", ""},
        {"|", "|", ""},
        {"a|b", "t |u", ""},
        {"ends with |", "t", ""},
        {" |", " |", ""},
        {"|x", "|t", ""},
        {"a | b", "t", "comment"},
        {" | ", "t", "comment"},
        {"| x", "t", "comment start"},
        {"| ", "t", "comment start"},
        {"a", "t | u", "datetime"},
        {"a", "| t", "datetime start"},
        {"| x", "t | u", "datetime"},
        {"a | b", "t | u", "comment"},
        {"| x", "| t", "comment start"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qf::find_split_fault(c.comment, c.datetime), c.fault) << '"' << c.comment << "\" \"" << c.datetime;
    }
}

// Every string over {"a", " ", "|"} of up to `longest` characters.
std::vector<std::string> strings_up_to(std::size_t longest) {
    std::vector<std::string> all = {""};
    for (std::size_t from = 0; all.back().size() < longest;) {
        const std::size_t to = all.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const char c : {'a', ' ', '|'}) {
                all.push_back(all[i] + c);
            }
        }
        from = to;
    }
    return all;
}

constexpr std::string_view k_separator = " | ";

// The splits of `tail` as " | comment | datetime" after a csv that takes the text before it, by
// any csv: every pair of separators at least three apart, each a (comment, datetime).
template <typename Visit>
void for_each_split(std::string_view tail, Visit visit) {
    std::vector<std::size_t> at;
    for (std::size_t i = tail.find(k_separator); i != std::string_view::npos; i = tail.find(k_separator, i + 1)) {
        at.push_back(i);
    }
    for (std::size_t first = 0; first < at.size(); ++first) {
        for (std::size_t second = first + 1; second < at.size(); ++second) {
            if (at[second] >= at[first] + 3) {
                visit(tail.substr(at[first] + 3, at[second] - at[first] - 3), tail.substr(at[second] + 3));
            }
        }
    }
}

// Two quadruples (previous, csv, comment, datetime) that join to one text, with previous free of
// spaces as a digest or "None" is (a previous that is not one is a bad block's stored digest),
// have the same previous: the text's first space starts the separator after it. Their tails
// " | comment | datetime" then end the same text after free csvs, so one tail ends the other and
// each split of the longer tail, csv aside, is one of the quadruples. Hence: for every comment
// and datetime of up to 5 characters, exactly one split of " | comment | datetime" is sound. At
// most one: no two distinct sound quadruples, with any csv (a csv of up to 5 characters
// included), join to one text. At least one: a block counted bad shares its text with a sound
// one, so the rule refuses nothing that could not have been moved there.
TEST(FindSplitFault, ExactlyOneSoundSplitOfEveryTextUpToFiveCharactersAField) {
    const std::vector<std::string> fields = strings_up_to(5);
    ASSERT_EQ(fields.size(), 364u);
    std::string tail;
    for (const std::string& comment : fields) {
        for (const std::string& datetime : fields) {
            tail.assign(k_separator).append(comment).append(k_separator).append(datetime);
            int sound = 0;
            for_each_split(tail, [&](std::string_view c, std::string_view d) {
                sound += qf::find_split_fault(c, d).empty() ? 1 : 0;
            });
            if (sound != 1) {
                ADD_FAILURE() << sound << " sound splits of \"" << tail << '"';
                return;
            }
        }
    }
}

// A text as a number in base 4, each character a digit from 1 to 3: distinct texts of up to 31
// characters have distinct keys, and the key of a joined text follows from those of its parts.
struct Key {
    std::uint64_t value = 0;
    std::uint64_t scale = 1;  // 4 to the power of the length
};

Key key_of(std::string_view text) {
    Key key;
    for (const char c : text) {
        key.value = key.value * 4 + (c == 'a' ? 1 : c == ' ' ? 2 : 3);
        key.scale *= 4;
    }
    return key;
}

Key operator+(Key left, Key right) { return {left.value * right.scale + right.value, left.scale * right.scale}; }

bool has_duplicate(std::vector<std::uint64_t>& keys) {
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// The same claim without the argument above, every quadruple of up to 3 characters a field joined
// and compared; and the same search finds two sound quadruples of one text when previous may hold
// a space, or when the rule is only that no " | " stands inside.
TEST(FindSplitFault, NoTwoSoundQuadruplesOfUpToThreeCharactersJoinToOneText) {
    const std::vector<std::string> fields = strings_up_to(3);
    const Key separator = key_of(k_separator);
    std::vector<Key> keys;
    for (const std::string& field : fields) {
        keys.push_back(key_of(field));
    }
    std::vector<std::uint64_t> sound;
    std::vector<std::uint64_t> any_previous;
    std::vector<std::uint64_t> inside_only;
    for (std::size_t m = 0; m < fields.size(); ++m) {
        for (std::size_t d = 0; d < fields.size(); ++d) {
            const bool ruled = qf::find_split_fault(fields[m], fields[d]).empty();
            const bool inside = fields[m].find(k_separator) == std::string::npos &&
                                fields[d].find(k_separator) == std::string::npos;
            const Key tail = separator + keys[m] + separator + keys[d];
            for (std::size_t p = 0; p < fields.size(); ++p) {
                const bool digest_like = fields[p].find(' ') == std::string::npos;
                for (std::size_t c = 0; c < fields.size(); ++c) {
                    const std::uint64_t text = (keys[p] + separator + keys[c] + tail).value;
                    if (ruled) {
                        (digest_like ? sound : any_previous).push_back(text);
                    }
                    if (digest_like && inside) {
                        inside_only.push_back(text);
                    }
                }
            }
        }
    }
    ASSERT_GT(sound.size(), 100000u);
    any_previous.insert(any_previous.end(), sound.begin(), sound.end());
    EXPECT_FALSE(has_duplicate(sound));
    EXPECT_TRUE(has_duplicate(any_previous));
    EXPECT_TRUE(has_duplicate(inside_only));
}

TEST(UtcTimestamp, FormatsEveryFieldAtFixedWidthWhateverTheTimeZone) {
    struct Case {
        std::time_t moment;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1735787045, "Thu Jan  2 03:04:05 2025 UTC"},
        {1763817255, "Sat Nov 22 13:14:15 2025 UTC"},
        {0, "Thu Jan  1 00:00:00 1970 UTC"},
        {951782400, "Tue Feb 29 00:00:00 2000 UTC"},
        {1767225599, "Wed Dec 31 23:59:59 2025 UTC"},
        {1750000000, "Sun Jun 15 15:06:40 2025 UTC"},
        {-1, "Wed Dec 31 23:59:59 1969 UTC"},
        {-62135596800, "Mon Jan  1 00:00:00 0001 UTC"},
    };
    const char* saved = std::getenv("TZ");
    const std::string old_tz = saved != nullptr ? saved : "";
    for (const char* zone : {"UTC", "XYZ-13:45", "ABC+11:30"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto& c : cases) {
            EXPECT_EQ(qf::format_utc_timestamp(c.moment), c.text) << zone;
        }
    }
    if (saved != nullptr) {
        setenv("TZ", old_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(UtcTimestamp, CurrentTimeDropsTheFractionOfASecond) {
    const auto before = std::chrono::system_clock::now();
    const std::string text = qf::utc_timestamp();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(text.size(), 28u);
    // Dropping, not rounding: the text names a second no later than the moment it was taken.
    const std::string floor_before = qf::format_utc_timestamp(std::chrono::system_clock::to_time_t(before));
    const std::string floor_after = qf::format_utc_timestamp(std::chrono::system_clock::to_time_t(after));
    EXPECT_TRUE(text == floor_before || text == floor_after) << text;
}

// The digest of a csv text handed over in pieces, however it is cut, is hash_block's; peek gives
// it without spending the object.
TEST(BlockDigest, PiecesHashAsTheWholeText) {
    const std::string csv = "id,name\n1,caf\xc3\xa9\n2,x | y\n";
    const std::string whole = qf::hash_block("None", csv, "Quillfen Updated", "Thu Jan  2 03:05:00 2025 UTC");
    for (std::size_t piece = 1; piece <= csv.size(); ++piece) {
        qf::BlockDigest digest("None");
        for (std::size_t at = 0; at < csv.size(); at += piece) {
            digest.add_csv(std::string_view(csv).substr(at, piece));
        }
        EXPECT_EQ(digest.peek("", ""), qf::hash_block("None", csv, "", "")) << piece;
        EXPECT_EQ(digest.peek("Quillfen Updated", "Thu Jan  2 03:05:00 2025 UTC"), whole) << piece;
        EXPECT_EQ(digest.finish("Quillfen Updated", "Thu Jan  2 03:05:00 2025 UTC"), whole) << piece;
    }
}

}  // namespace
