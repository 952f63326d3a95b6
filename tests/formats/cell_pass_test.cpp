// The cell pass: every cell that decrypts under the key replaced by its plain text, the key loaded once.
#include "formats/cell_pass.hpp"
#include "formats/plain_copy.hpp"

#include "formats/csv.hpp"
#include "support/encrypted_cells.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using qftest::TempDir;

using qftest::k_pair_a_public;
using qftest::k_pair_a_secret;
using qftest::k_pair_b_public;

// The output of a pass over `text` in memory.
std::string decrypt_text_cells(unsigned threads, const std::string& skf, const std::string& text,
                               const std::function<void(int)>& after_record = {}) {
    qf::CsvReader reader(text, "the text");
    std::string out;
    int records = 0;
    qf::decrypt_cells(skf, reader, [&](std::string_view bytes) {
        out += bytes;
        if (after_record) {
            after_record(++records);
        }
    }, qf::CellWork{threads, {}, 0});
    return out;
}

// `value` with the character at `pos` replaced by another Base64 letter.
std::string with_changed_character(std::string value, std::size_t pos) {
    value[pos] = value[pos] == 'A' ? 'B' : 'A';
    return value;
}

// Run with 1, 2 and 7 threads: the output is the same.
class CellsTest : public qftest::CellsFixture<testing::TestWithParam<unsigned>> {};


TEST_P(CellsTest, EachCellDecryptsOrStaysAsItWas) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::string changed = with_changed_character(alice, 100);
    const std::string no_final_pad = alice.substr(0, alice.size() - 1);
    const std::vector<Case> cases = {
        {"value_of_the_pair", "name,secret\r\nbob," + alice + "\r\n", "name,secret\r\nbob,Alice\r\n"},
        {"value_of_another_pair", other_pair + "\r\n", other_pair + "\r\n"},
        {"value_with_a_character_changed", changed + "," + alice + "\r\n", changed + ",Alice\r\n"},
        {"value_without_its_final_pad", no_final_pad + "\r\n", no_final_pad + "\r\n"},
        {"four_letter_words_and_empty_cells", "abcd,1234,,Text,\r\n", "abcd,1234,,Text,\r\n"},
        {"plain_text_needing_quotes", "x," + with_specials, "x,\"one, \"\"two\"\"\r\nthree\"\r\n"},
        {"lone_cell_decrypting_to_empty", empty + "\n", "\"\"\r\n"},
        {"empty_plain_text_among_others", empty + ",b\r\n", ",b\r\n"},
        {"value_spread_over_lines_in_quotes",
         "\"  " + alice.substr(0, 300) + "\n" + alice.substr(300) + " \"\r\n", "Alice\r\n"},
        {"value_after_byte_order_mark", "\xEF\xBB\xBF" + alice + "," + alice + "\r\n",
         "\xEF\xBB\xBF" + alice + ",Alice\r\n"},
        {"no_records", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decrypt_text_cells(GetParam(), k_pair_a_secret, c.input), c.output) << c.name;
    }
}

// Without a usable key the pass still completes and only the form of the text changes.
TEST_P(CellsTest, WithoutAUsableKeyEveryCellStays) {
    TempDir dir;
    qftest::spit(dir.file("not_a_key.qfs"), "-----BEGIN RSA PRIVATE KEY-----\nabcd\n-----END RSA PRIVATE KEY-----\n");
    const std::string input = "\"h\"\"1\",h2\n" + alice + ",\"plain\"\r" + other_pair;
    const std::string expected = "\"h\"\"1\",h2\r\n" + alice + ",plain\r\n" + other_pair + "\r\n";
    for (const std::string& skf : {dir.file("missing.qfs"), dir.file("not_a_key.qfs"), k_pair_a_public, dir.path}) {
        EXPECT_EQ(decrypt_text_cells(GetParam(), skf, input), expected) << skf;
    }
}

// The key file is read at most once per pass, at the first cell that decodes as Base64: once the
// key is settled, loaded or not, a key file that comes or goes later in the pass changes nothing.
TEST_P(CellsTest, KeyIsSettledOncePerPassAtTheFirstCellThatDecodes) {
    struct Case {
        const char* name;
        bool key_at_start;         // the key file exists when the pass starts; it goes (or comes) after record 1
        std::string first_record;  // then a record holding a value follows
        std::string output;
    };
    const std::vector<Case> cases = {
        {"loaded_once_per_pass", true, alice, "Alice\r\nAlice\r\n"},
        {"loaded_at_the_first_cell_that_decodes", false, "hello world!,abc", "hello world!,abc\r\nAlice\r\n"},
        {"failed_load_not_retried", false, "abcd", "abcd\r\n" + alice + "\r\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string skf = dir.file("secret.qfs");
        if (c.key_at_start) {
            qftest::copy_file(k_pair_a_secret, skf);
        }
        const std::string out = decrypt_text_cells(GetParam(), skf, c.first_record + "\r\n" + alice + "\r\n", [&](int record) {
            if (record != 1) {
                return;
            }
            if (c.key_at_start) {
                std::remove(skf.c_str());
            } else {
                qftest::copy_file(k_pair_a_secret, skf);
            }
        });
        EXPECT_EQ(out, c.output) << c.name;
    }
}

// Values among many plain records, long and short, some of another pair or damaged: every thread
// count gives the bytes one thread gives.
TEST_P(CellsTest, ManyRecordsComeOutAsOneThreadWritesThem) {
    std::string input = "name,secret,note\r\n";
    const std::string damaged = with_changed_character(alice, 200);
    for (int i = 0; i < 120; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 7) {
        case 0: input += n + "," + alice + ",x\r\n"; break;
        case 1: input += n + "," + other_pair + ",y\n"; break;
        case 2: input += n + "," + damaged + "," + with_specials + "\r"; break;
        case 3: input += n + ",\"quoted, " + n + "\"," + std::string(2000, 'p') + "\r\n"; break;
        default: input += n + ",plain,z\r\n"; break;
        }
    }
    const std::string one = decrypt_text_cells(1, k_pair_a_secret, input);
    EXPECT_NE(one.find("0,Alice,x\r\n"), std::string::npos);
    EXPECT_EQ(decrypt_text_cells(GetParam(), k_pair_a_secret, input), one);
}

// The copy that edit shows, and the ciphertexts it keeps for the way back, come out the same on
// any number of threads.
TEST_P(CellsTest, PlainCopyIsTheSameOnAnyNumberOfThreads) {
    std::string snapshot = "name,secret\n";
    for (int i = 0; i < 50; ++i) {
        snapshot += std::to_string(i) + "," + (i % 4 == 0 ? other_pair : i % 4 == 1 ? alice : std::string("plain")) + "\n";
    }
    const qf::PlainCopy one = qf::make_plain_copy(snapshot, k_pair_a_secret, "the snapshot", 1);
    const qf::PlainCopy many = qf::make_plain_copy(snapshot, k_pair_a_secret, "the snapshot", GetParam());
    EXPECT_NE(one.text.find("\r\n1,Alice\r\n"), std::string::npos);
    EXPECT_EQ(many.text, one.text);
    EXPECT_EQ(many.stored, one.stored);
}

INSTANTIATE_TEST_SUITE_P(Threads, CellsTest, testing::Values(1u, 2u, 7u));

}  // namespace
