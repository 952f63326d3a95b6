// Encrypted columns: encrypt_csv, and update keeping the columns of the last snapshot encrypted.
#include "common/names.hpp"
#include "common/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"
#include "formats/cell_pass.hpp"
#include "formats/chain.hpp"
#include "formats/csv.hpp"
#include "operations/ledger_commands.hpp"
#include "operations/table_commands.hpp"
#include "support/ledger_tree.hpp"
#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using qftest::records_of;
using qftest::TempDir;

// Pairs a and b have 4096-bit keys, so a value is 512 bytes, or 684 Base64 characters ending in
// one "=". The small pair has a 512-bit key and gives 64 bytes, or 88 characters ending in "==".
// The tests use these lengths to tell the values of the two sizes apart.
const std::string k_public_a = qftest::test_data("pair_a/public.qfp");
const std::string k_secret_a = qftest::test_data("pair_a/secret.qfs");
const std::string k_public_b = qftest::test_data("pair_b/public.qfp");
const std::string k_public_small = qftest::test_data("small/public_512.qfp");
const std::string k_secret_small = qftest::test_data("small/secret_512.qfs");

// `text` written again with every cell that decrypts under `skf` decrypted.
std::string decrypted(const std::string& skf, const std::string& text) {
    // Cells that do not decrypt under `skf` pass through, so the function can be applied to text
    // that mixes plain cells, own values and values of another pair. The result is written in the
    // writer's own line ends and quoting, not in those of `text`; comparisons therefore pass both
    // sides through here.
    qf::CsvReader reader(text, "the text");
    std::string out;
    // The bytes arrive in pieces as views, so each piece is copied into `out` during the call
    // rather than kept.
    qf::decrypt_cells(skf, reader, [&](std::string_view bytes) { out += bytes; });
    return out;
}

// Every `csv` text of a ledger, after XML decoding.
std::vector<std::string> snapshots_of(const std::string& ledger) {
    // The texts come out in document order, so the last one is the newest snapshot; `Update::last`
    // relies on this.
    const qftest::Ledger tree = qftest::read_tree(ledger);
    std::vector<std::string> texts;
    for (const qftest::Element& element : tree.elements) {
        if (element.name == "csv") {
            texts.push_back(element.text);
        }
    }
    return texts;
}

// The Base64 texts of 4096-bit values in `text`.
std::vector<std::string> values_in(const std::string& text) {
    // 512 bytes are 170 groups of three and two bytes over: 171 * 4 = 684 characters, the last one
    // "=". A value under the small key has 86 characters before "==" and does not match. Being
    // static, the expression is compiled once.
    static const std::regex value("[A-Za-z0-9+/]{683}=");
    std::vector<std::string> found;
    // A default-constructed iterator marks the end. The iterator points into `text`, which stays
    // alive for the whole call, and each match is copied out, so callers may change the text
    // afterwards.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    return found;
}

// A table of `rows` records below "name,card", the cards of records `long_at` (numbered as the file's
// records, the header being 1) 502 characters long, too long for a 4096-bit value.
std::string table_with_long_cards(int rows, const std::vector<int>& long_at) {
    std::string text = "name,card\n";
    // The loop variable is the record number itself: 150 rows give records 2 to 151. An ordinary
    // card is seven times that number, so record 41 reads "n41,287".
    for (int r = 2; r < rows + 2; ++r) {
        // The order of `long_at` does not matter. Callers list it unsorted on purpose of the
        // check: with {77, 41, 120} the record to be named is 41, not the first one listed.
        const bool too_long = std::find(long_at.begin(), long_at.end(), r) != long_at.end();
        text += "n" + std::to_string(r) + "," + (too_long ? std::string(502, '9') : std::to_string(r * 7)) + "\n";
    }
    return text;
}

// Run with 1, 2 and 7 threads: the same output, and the same first failure.
class EncryptCsv : public testing::TestWithParam<unsigned> {
protected:
    void encrypt_csv(const std::string& in, const std::string& out, const std::string& columns, const std::string& key) {
        // The thread count is the test parameter, and the empty braces before it pass no warning
        // callback. Tests that check warnings call qf::encrypt_csv directly.
        qf::encrypt_csv(in, out, columns, key, {}, qf::CellWork{GetParam(), {}, 0});
    }
    // Runs once before the tests of the suite, whatever the number of thread counts, so these two
    // encryptions are not repeated. GetParam cannot be used here, as no single test is running
    // yet.
    static void SetUpTestSuite() {
        kept_a = qf::encrypt_text(k_public_a, "already", {});
        kept_b = qf::encrypt_text(k_public_b, "other pair", {});
    }
    static std::string kept_a, kept_b;
    TempDir dir;
};
// Static members that are not inline need this definition outside the class. Both are empty until
// SetUpTestSuite fills them, so they must not be read while globals are being initialised.
std::string EncryptCsv::kept_a, EncryptCsv::kept_b;

TEST_P(EncryptCsv, EncryptsThePlainCellsOfTheNamedColumnsAndCopiesTheRest) {
    // Two columns named card (both chosen), LF and CR line ends, needless quotes, a quoted comma,
    // UTF-8, an empty cell, a short record, values already there under both pairs.
    const std::string input = "name,card,note,card,pin\n"
                              "Ann,4111-1111,\"plain, kept\",\"4222\",1234\r"
                              "Bob,,x," + kept_a + "," + kept_b + "\r\n"
                              "Zoë,\"5500,00\"\"9\"\"\",,Zoë-card\n"
                              "short\n"
                              "\n";
    qftest::spit(dir.file("in.csv"), input);
    // The two names choose three columns, at indexes 1, 3 and 4, because "card" stands twice in
    // the header and a name picks out each column that bears it.
    encrypt_csv(dir.file("in.csv"), dir.file("out.csv"), "card,pin", k_public_a);
    const std::string output = qftest::slurp(dir.file("out.csv"));

    // Decrypted again, the output is the input in the dialect; only pair_b's value stays sealed.
    EXPECT_EQ(decrypted(k_secret_a, output), decrypted(k_secret_a, input));
    const auto in = records_of(input);
    const auto out = records_of(output);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[0], in[0]);
    for (const std::string plain : {"4111-1111", "4222", "1234", "5500,00\"9\"", "Zoë-card"}) {
        EXPECT_EQ(output.find(plain), std::string::npos) << plain;
    }
    // Tells by its form whether a cell already is a value for this key. It does not need the
    // private key, so it cannot say whether the cell would really decrypt.
    qf::ValueEncryptor key(k_public_a, {});
    // Starts at 1 because the header was compared above and is never encrypted, not even under a
    // chosen column.
    for (std::size_t r = 1; r < in.size(); ++r) {
        // Has to be an ASSERT: the loop below indexes `out[r]` with the column numbers of `in[r]`
        // and would read past the end of a shorter record.
        ASSERT_EQ(out[r].size(), in[r].size()) << r;
        for (std::size_t c = 0; c < in[r].size(); ++c) {
            const bool chosen = c == 1 || c == 3 || c == 4;
            // Three reasons to copy a cell: its column was not chosen, it is empty, or it is a
            // value already. An empty cell stays empty, so the output still shows which cells had
            // no content.
            if (!chosen || in[r][c].empty() || key.is_value(in[r][c])) {
                EXPECT_EQ(out[r][c], in[r][c]) << r << "," << c;
            } else {
                EXPECT_TRUE(key.is_value(out[r][c])) << r << "," << c;
                EXPECT_EQ(qf::decrypt_text(k_secret_a, out[r][c]), in[r][c]);
            }
        }
    }
    // Record index 2 is Bob's. Both values must come out character for character; encrypting one
    // again would need two decryptions to get the text back.
    EXPECT_EQ(out[2][3], kept_a);
    // A value made under another pair of the same size is kept too, although the private key of
    // pair a cannot open it.
    EXPECT_EQ(out[2][4], kept_b);
}

TEST_P(EncryptCsv, ManyRecordsOfChangingShapesComeOutAsOneThreadWritesThem) {
    // Enough records for the pass to reuse its buffers many times, their shapes changing from one
    // record to the next: a record of one empty field, empty lines, short and long records, quotes,
    // and one field long enough (300,000 bytes) to end a batch of records early.
    std::string input = "name,card,note\n";
    // The euro sign takes three bytes, so the field has 300,000 bytes but 100,000 characters. That
    // keeps it under the reader's limit of 131072 characters, which a field of 300,000 ASCII
    // letters would exceed.
    std::string euros;
    for (int i = 0; i < 100000; ++i) {
        euros += "\xE2\x82\xAC";
    }
    // Counts the non-empty cards as they are written, in cases 0 and 5: 250 records each, so 500
    // in all. The final check compares it with the number of values found.
    std::size_t cards = 0;
    for (int r = 0; r < 1500; ++r) {
        const std::string n = std::to_string(r);
        // Six shapes in turn, with three kinds of line end among them. For r = 4 the record is n4,
        // an empty card, x, extra and more, two fields beyond the header; for r = 5 the card is
        // c,"5 with a comma and a quote inside. Record 725 falls in the default case, as 725 = 6 *
        // 120 + 5, so the long field lands in the note column and is copied, not encrypted.
        switch (r % 6) {
        case 0: input += "n" + n + ",c" + n + ",\"q, \"\"" + n + "\"\"\"\n"; ++cards; break;
        case 1: input += "\"\"\r\n"; break;
        case 2: input += "\n"; break;
        case 3: input += "solo" + n + "\n"; break;
        case 4: input += "n" + n + ",,x,extra,\"more\"\r"; break;
        default: input += "n" + n + ",\"c,\"\"" + n + "\"," + (r == 725 ? euros : "www") + "\n"; ++cards;
        }
    }
    qftest::spit(dir.file("in.csv"), input);
    // The 512-bit key keeps 500 encryptions quick; the test is about the order and shape of
    // records, not about key size.
    qf::encrypt_csv(dir.file("in.csv"), dir.file("out.csv"), "card", k_public_small, {}, qf::CellWork{GetParam(), {}, 0});
    const std::string output = qftest::slurp(dir.file("out.csv"));

    EXPECT_EQ(decrypted(k_secret_small, output), decrypted(k_secret_small, input));
    const auto in = records_of(input);
    const auto out = records_of(output);
    ASSERT_EQ(out.size(), in.size());
    qf::ValueEncryptor key(k_public_small, {});
    std::size_t values = 0;
    for (std::size_t r = 1; r < in.size(); ++r) {
        ASSERT_EQ(out[r].size(), in[r].size()) << r;
        for (std::size_t c = 0; c < in[r].size(); ++c) {
            // No input cell is a value here, so a non-empty card must have become one. There is no
            // third case as in the test above.
            if (c == 1 && !in[r][c].empty()) {
                EXPECT_TRUE(key.is_value(out[r][c])) << r;
                ++values;
            } else {
                EXPECT_EQ(out[r][c], in[r][c]) << r << "," << c;
            }
        }
    }
    EXPECT_EQ(values, cards);
    // Records 0 to 3 seen from the end of record 0: a record of one empty field is written as a
    // pair of quotes, while an empty line stays empty. Without the quotes the two could not be
    // told apart when read back. All line ends have become CRLF.
    EXPECT_NE(output.find("\r\n\"\"\r\n\r\nsolo3\r\n"), std::string::npos);
}

TEST_P(EncryptCsv, ReplacesItsInputInPlaceAndTakesAnyKeyOfFiveHundredTwelveBitsOrMore) {
    qftest::spit(dir.file("t.csv"), "id,secret\r\n1,abc\r\n");
    std::vector<std::string> warnings;
    // The callback holds `warnings` by reference, so the same vector collects the messages of both
    // runs below and has to be cleared in between.
    const qf::Warn warn = [&warnings](const std::string& w) { warnings.push_back(w); };
    // Input and output are the same path, so the whole input must be read before the result takes
    // its place.
    qf::encrypt_csv(dir.file("t.csv"), dir.file("t.csv"), "secret", k_public_small, warn);
    const auto out = records_of(qftest::slurp(dir.file("t.csv")));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(qf::decrypt_text(k_secret_small, out[1][1]), "abc");
    // One name in the directory means that replacing the file left no temporary file behind.
    EXPECT_EQ(qftest::list_dir(dir.path), std::vector<std::string>{"t.csv"});
    const std::string weak = "the key in '" + k_public_small + "' has a modulus of 512 bits; below 2048 bits RSA can be broken";
    // Compares the whole list, so a warning repeated for each cell or each thread would fail as
    // well.
    EXPECT_EQ(warnings, std::vector<std::string>{weak});

    // The warning is delivered when it arises: a later cell too long for the key still fails the run.
    warnings.clear();
    // Sixty bytes do not fit in a 64-byte value once padding is added, while "abc" in the record
    // before does. The run therefore fails after the key has been accepted and the warning given.
    qftest::spit(dir.file("t.csv"), "id,secret\r\n1,abc\r\n2," + std::string(60, 'x') + "\r\n");
    EXPECT_NE(qftest::failure_of([&] { qf::encrypt_csv(dir.file("t.csv"), dir.file("t.csv"), "secret", k_public_small, warn); }),
              "");
    EXPECT_EQ(warnings, std::vector<std::string>{weak});
}

TEST_P(EncryptCsv, RefusesBadInputAndTouchesNoFile) {
    struct Case {
        const char* name;
        std::string input;
        std::string columns;
        std::string key;
        std::string fragment;
    };
    const std::string table = "name,card\r\nAnn,4111\r\n";
    // Each case has one fault and the part of the message that must name it. The sizes lie just
    // past the limits: 131073 characters against 131072, and 502 bytes for a 4096-bit key. Record
    // numbers count the header as 1, so Bob is record 3. With several long cards the lowest record
    // is expected, 200 out of {530, 200, 650}, whichever thread meets its own failure first.
    const std::vector<Case> cases = {
        {"unknown_column", table, "card,pin", k_public_a, "no column is named 'pin'; the header names 'name', 'card'"},
        {"empty_list", table, "", k_public_a, "--columns names no column"},
        {"empty_name", table, "card,", k_public_a, "holds an empty name"},
        {"name_twice", table, "card,name,card", k_public_a, "names 'card' twice"},
        {"empty_input", "", "card", k_public_a, "the file is empty"},
        {"field_over_the_limit", "name,card\r\nAnn," + std::string(131073, 'x') + "\r\n", "card", k_public_a,
         "field longer than 131072 characters at line 2"},
        {"text_too_long", "name,card\r\nAnn,ok\r\nBob," + std::string(502, 'x') + "\r\n", "card", k_public_a,
         "record 3, column 2 'card': the text is 502 bytes long, and a value under public key"},
        {"first_of_several_too_long", table_with_long_cards(150, {77, 41, 120}), "card", k_public_a,
         "record 41, column 2 'card': the text is 502 bytes long"},
        {"first_of_several_too_long_in_separate_batches", table_with_long_cards(700, {530, 200, 650}), "card",
         k_public_a, "record 200, column 2 'card': the text is 502 bytes long"},
        {"private_key", table, "card", k_secret_a, "no RSA PUBLIC KEY block"},
        {"not_a_key", table, "card", "in.csv", "no RSA PUBLIC KEY block"},
        {"missing_key", table, "card", "missing.qfp", "missing.qfp"},
    };
    for (const Case& c : cases) {
        // Both files are written anew for each case, so a case that did change one cannot affect
        // the next.
        qftest::spit(dir.file("in.csv"), c.input);
        qftest::spit(dir.file("out.csv"), "old output");
        // "in.csv" in the table stands for the input file of this test's directory, whose path is
        // not known until the test runs. It serves as a readable file that holds no key.
        const std::string key = c.key == "in.csv" ? dir.file("in.csv") : c.key;
        // `failure_of` gives the message of the failure, or an empty string if the call succeeds.
        // Success would thus fail the search for the fragment below.
        const std::string message = qftest::failure_of(
            [&] { encrypt_csv(dir.file("in.csv"), dir.file("out.csv"), c.columns, key); });
        EXPECT_NE(message.find(c.fragment), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(qftest::slurp(dir.file("in.csv")), c.input) << c.name;
        EXPECT_EQ(qftest::slurp(dir.file("out.csv")), "old output") << c.name;
        // Catches a temporary output left behind by a run that failed halfway.
        EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"in.csv", "out.csv"})) << c.name;
    }
}

// A project in a scratch directory whose ledger's last snapshot is `last`.
class Update : public testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        // Each test gets its own directory and a new ledger, so no column counts as encrypted
        // until the test stores a value in it.
        qf::initialize_project(qf::project_named(dir.file("demo")));
    }
    // Stores `csv` as the last snapshot, as an update with no encrypted column does.
    void store(const std::string& csv) {
        // The cells stay as typed as long as no earlier snapshot holds a value in their column. On
        // a later call plain cells of such a column are encrypted, so what is stored can differ
        // from `csv`; use `last` to see it.
        qftest::spit(csv_file(), csv);
        update(k_public_a);
    }
    qf::Project project() const { return qf::project_named(dir.file("demo")); }
    // update of the project, encrypting for `pbkf`.
    qf::Report update(const std::string& pbkf) { return qf::update_ledger(project(), pbkf, qf::k_update_comment, {}, {}, {}, false, work()); }
    qf::CellWork work() const { return qf::CellWork{GetParam(), {}, 0}; }
    std::string ledger() const { return dir.file("demo.qfl"); }
    std::string csv_file() const { return dir.file("demo.csv"); }
    // The vector is a temporary, but its last text is copied into the result before it goes. The
    // ledger must hold at least one snapshot, as `back` on an empty vector is undefined.
    std::string last() const { return snapshots_of(ledger()).back(); }
    TempDir dir;
};

TEST_P(Update, EncryptsOnlyTheFieldsItMustAndKeepsEveryOtherByte) {
    // This one value is what makes 'card' an encrypted column for the update below; the other two
    // columns have none and stay plain.
    store("name,card,note\nAnn," + qf::encrypt_text(k_public_a, "4111", {}) + ",x\n");
    // Field forms the stored snapshot must keep around the cells it encrypts.
    const std::map<std::string, std::string> written = {
        {"4111", "4111"}, {"5500,0000", "\"5500,0000\""}, {"  7", "  7"}, {"caf\xC3\xA9", "\"caf\xC3\xA9\""}};
    const std::string working = "name,card,note\r\n"
                                "Ann,4111,\"x\" \r\n"
                                "Bob,\"5500,0000\",\"needless\"\r"
                                "Cyd,,\"line\r\nbreak\"\n"
                                "Dee,  7\n"
                                "Eve,\"caf\xC3\xA9\",4111";
    qftest::spit(csv_file(), working);
    const std::vector<qf::EncryptedColumn> report = update(k_public_a).encrypted;

    // Encryption happens on the way into the ledger; the user's own file keeps its plain text and
    // its mixed line ends.
    EXPECT_EQ(qftest::slurp(csv_file()), working);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].name, "card");
    EXPECT_EQ(report[0].position, 2u);
    // Ann, Bob, Dee and Eve. Cyd's card is empty and is not counted, and the 4111 at the end of
    // Eve's record is in the note column.
    EXPECT_EQ(report[0].cells, 4u);
    // Each value put back in the form the user wrote gives the working text with LF line ends.
    std::string stored = last();
    // Taken as copies before the loop, because the loop rewrites `stored`.
    const std::vector<std::string> values = values_in(stored);
    ASSERT_EQ(values.size(), 4u);
    for (const std::string& value : values) {
        const std::string plain = qf::decrypt_text(k_secret_a, value);
        // Stops the test before `at` would throw on a text that is not in the map, for example one
        // whose leading spaces were lost.
        ASSERT_TRUE(written.contains(plain)) << plain;
        stored.replace(stored.find(value), value.size(), written.at(plain));
    }
    // The expected text has LF even inside the quoted field of Cyd, so line ends are normalised
    // over the whole text and not just between records.
    EXPECT_EQ(stored, qf::normalise_line_ends(working));
    EXPECT_EQ(qf::validate_ledger(project(), qf::k_signing_public_key_file).errors, 0);
}

TEST_P(Update, MatchesColumnsByHeaderNameAndRepeatedNamesInOrder) {
    const std::string value = qf::encrypt_text(k_public_a, "v", {});
    // Encrypted: the second 'x' and the column past the header's end; not the first 'x' nor 'y'.
    store("x,y,x\n1,2," + value + "\n3,4,5,\"" + value + "\"\n");
    // The columns have moved: the second 'x' goes from index 2 to 3, and the first column past the
    // header from 3 to 4. Matching by position would encrypt "plain-n" and miss "secret-past".
    qftest::spit(csv_file(), "y,x,new,x\nplain-y,plain-x1,plain-n,secret-x2,secret-past\n");
    update(k_public_a);
    const auto stored = records_of(last());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], (std::vector<std::string>{"y", "x", "new", "x"}));
    EXPECT_EQ(std::vector<std::string>(stored[1].begin(), stored[1].begin() + 3),
              (std::vector<std::string>{"plain-y", "plain-x1", "plain-n"}));
    EXPECT_EQ(qf::decrypt_text(k_secret_a, stored[1][3]), "secret-x2");
    EXPECT_EQ(qf::decrypt_text(k_secret_a, stored[1][4]), "secret-past");
}

TEST_P(Update, NeedsNoKeyAndChangesNothingWithoutAnEncryptedCell) {
    // Base64 of fewer than 64 bytes is never looked at; Base64 of 64 to 2048 bytes that is not k
    // bytes for the key leaves the columns plain; a value in the header does not count.
    const std::string value = qf::encrypt_text(k_public_a, "head", {});
    // 84 characters decode to 63 bytes, one byte fewer than the 64 of a value under a 512-bit key.
    const std::string short_b64 = std::string(84, 'A');
    const std::string small_key_value = qf::encrypt_text(k_public_small, "s", {});
    struct Case {
        const char* name;
        std::string last;
        std::string key;
    };
    // The first two cases name a key file that does not exist, so the update would fail if it
    // tried to use it. The third needs a real key: its cell decodes to 64 bytes, and the 512 bytes
    // of pair a's key show that it is no value for that key.
    const std::vector<Case> cases = {
        {"no_possible_value", "a,b\n1," + short_b64 + "\n", dir.file("missing.qfp")},
        {"header_only_value", "a," + value + "\n1,2\n", dir.file("missing.qfp")},
        {"value_of_another_length", "a,b\n1," + small_key_value + "\n", k_public_a},
    };
    for (const Case& c : cases) {
        // The cases share one ledger, so each of them also has the snapshots of the cases before
        // it in its history.
        qftest::spit(csv_file(), c.last);
        update(k_public_a);
        const std::string working = "a,b\r\nplain,text\r\n";
        qftest::spit(csv_file(), working);
        const std::vector<qf::EncryptedColumn> report = update(c.key).encrypted;
        EXPECT_EQ(last(), "a,b\nplain,text\n") << c.name;
        EXPECT_TRUE(report.empty()) << c.name;
    }
}

TEST_P(Update, RefusesWhatItCannotEncryptAndWritesNothing) {
    store("name,card\nAnn," + qf::encrypt_text(k_public_a, "4111", {}) + "\n");
    struct Case {
        const char* name;
        std::string working;
        std::string key;
        std::string fragment;
    };
    // In the first case the message points to record 2 of the last snapshot, Ann's value, not to a
    // cell of the working file: that value is the reason a key is needed. The other messages on
    // length name a record of demo.csv, and of {120, 64, 99} the lowest.
    const std::vector<Case> cases = {
        {"missing_key", "name,card\nBob,5500\n", dir.file("missing.qfp"),
         "its last snapshot may hold an encrypted value (record 2, column 2 'card'), and the public key that "
         "tells cannot be read: "},
        {"private_key", "name,card\nBob,5500\n", k_secret_a, "no RSA PUBLIC KEY block"},
        {"text_too_long", "name,card\nBob,5500\nCyd," + std::string(502, '9') + "\n", k_public_a,
         "demo.csv' record 3, column 2 'card': the text is 502 bytes long, and a value under public key"},
        {"first_of_several_too_long", table_with_long_cards(150, {120, 64, 99}), k_public_a,
         "demo.csv' record 64, column 2 'card': the text is 502 bytes long"},
    };
    for (const Case& c : cases) {
        qftest::spit(csv_file(), c.working);
        // Read after `store` and before the failing update, so the comparison shows that no block
        // was added.
        const std::string before = qftest::slurp(ledger());
        const std::string message =
            qftest::failure_of([&] { update(c.key); });
        EXPECT_NE(message.find(c.fragment), std::string::npos) << c.name << ": " << message;
        // The ledger is named in each message, also where the fault lies in the key or in the
        // working CSV.
        EXPECT_NE(message.find("demo.qfl"), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(qftest::slurp(ledger()), before) << c.name;
        EXPECT_EQ(qftest::slurp(csv_file()), c.working) << c.name;
        EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"})) << c.name;
    }
}

// A fault of the working CSV is reported before the key that the ledger's columns need, whether the
// last snapshot or an earlier one holds the value.
TEST_P(Update, AFaultOfTheWorkingCsvComesBeforeTheKeyTheLedgerNeeds) {
    const std::string value = qf::encrypt_text(k_public_a, "4111", {});
    struct Case {
        const char* name;
        std::string working;  // empty: there is no working CSV
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"valid", "name,card\nBob,5500\n", "and the public key that tells cannot be read: "},
        {"not_utf8", "name,card\nBob,55\xFF\n", "demo.csv' line 2, column 7 is not valid UTF-8"},
        {"unstorable", "name,card\nBob,55\x01\n", "demo.csv' line 2, column 7 holds "},
        {"missing", "", "working CSV"},
    };
    for (const bool earlier : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (earlier ? ", value in an earlier snapshot" : ""));
            // Each combination needs a history of its own, so the project of the fixture is left
            // alone and a new one is built here.
            TempDir fresh;
            const qf::Project p = qf::project_named(fresh.file("demo"));
            qf::initialize_project(p);
            qftest::spit(p.csv, "name,card\nAnn," + value + "\n");
            qf::update_ledger(p, k_public_a, qf::k_update_comment, {}, {}, {}, false, work());
            if (earlier) {
                // Empties the card, so the last snapshot holds no value and the need for a key can
                // come only from the snapshot before it.
                qftest::spit(p.csv, "name,card\nAnn,\n");
                qf::update_ledger(p, k_public_a, qf::k_update_comment, {}, {}, {}, false, work());
            }
            if (c.working.empty()) {
                // The setup has left a CSV in place, so it has to be removed for the case without
                // one.
                std::remove(p.csv.c_str());
            } else {
                qftest::spit(p.csv, c.working);
            }
            const std::string before = qftest::slurp(p.ledger);
            const std::string message = qftest::failure_of([&] {
                qf::update_ledger(p, fresh.file("missing.qfp"), qf::k_update_comment, {}, {}, {}, false, work());
            });
            EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
            EXPECT_EQ(qftest::slurp(p.ledger), before);
        }
    }
}

// Every ordinary edit of a table with an encrypted column either keeps the secret encrypted or is
// refused with every file as it was; none stores it plain.
TEST_P(Update, EveryOrdinaryEditKeepsTheSecretEncryptedOrIsRefused) {
    const std::string value = qf::encrypt_text(k_public_a, "4111", {});
    const std::string small_value = qf::encrypt_text(k_public_small, "s", {});
    const std::string bom = "\xEF\xBB\xBF";
    // The hyphen is not in the Base64 alphabet, so this text cannot turn up inside a value by
    // chance and a match means it was stored plain.
    const std::string secret = "5500-SECRET";
    enum class Outcome { encrypted, refused };
    struct Case {
        const char* name;
        std::string first;                // the snapshot that puts a value in column 'card'
        std::vector<std::string> edits;   // updated in turn; the last one holds the secret
        std::string key;
        Outcome outcome;
    };
    const std::string table = "name,card\nAnn," + value + "\n";
    // "emptied_once" and "no_rows_once" take two edits: the first stores a snapshot without any
    // value, the second adds the secret, which must still be encrypted because an earlier snapshot
    // held one. "last_value_cut" drops the final "=" and leaves 683 characters. 512 bytes of 0xFF
    // are the largest number of that size, so no 4096-bit modulus lies above it.
    const std::vector<Case> cases = {
        {"bom_added", table, {bom + "name,card\nAnn," + value + "\nBob," + secret + "\n"}, k_public_a,
         Outcome::encrypted},
        {"bom_removed", bom + table, {"name,card\nBob," + secret + "\n"}, k_public_a, Outcome::encrypted},
        {"header_renamed", table, {"name,Card\nBob," + secret + "\n"}, k_public_a, Outcome::refused},
        {"trailing_space", table, {"name,card \nBob," + secret + "\n"}, k_public_a, Outcome::refused},
        {"header_removed", table, {"Ann," + value + "\nBob," + secret + "\n"}, k_public_a, Outcome::refused},
        {"same_name_in_front", table, {"card,name,card\nx,Ann," + value + "\ny,Bob," + secret + "\n"}, k_public_a,
         Outcome::refused},
        {"emptied_once", table, {"name,card\nAnn,\n", "name,card\nBob," + secret + "\n"}, k_public_a,
         Outcome::encrypted},
        {"no_rows_once", table, {"name,card\n", "name,card\nBob," + secret + "\n"}, k_public_a, Outcome::encrypted},
        {"last_value_cut", table, {"name,card\nAnn," + value.substr(0, value.size() - 1) + "\nBob," + secret + "\n"},
         k_public_a, Outcome::refused},
        {"value_for_another_size", table, {"name,card\nAnn," + small_value + "\nBob," + secret + "\n"}, k_public_a,
         Outcome::encrypted},
        {"key_of_another_size", table, {"name,card\nBob," + secret + "\n"}, k_public_small, Outcome::refused},
        {"note_like_a_value", table, {"name,card\nAnn," + std::string(683, 'B') + "=\nBob," + secret + "\n"},
         k_public_a, Outcome::refused},
        {"value_at_or_above_modulus", table,
         {"name,card\nAnn," + qf::encode_base64(std::string(512, '\xFF')) + "\nBob," + secret + "\n"}, k_public_a,
         Outcome::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        const qf::Project p = qf::project_named(fresh.file("demo"));
        qf::initialize_project(p);
        qftest::spit(p.csv, c.first);
        qf::update_ledger(p, k_public_a, qf::k_update_comment, {}, {}, {}, false, work());
        // Runs the edits before the last one, with pair a's key, and does nothing for a case with
        // a single edit. Written as i + 1 < size because size() - 1 would wrap around for an empty
        // list; `back` below needs at least one edit in any case.
        for (std::size_t i = 0; i + 1 < c.edits.size(); ++i) {
            qftest::spit(p.csv, c.edits[i]);
            qf::update_ledger(p, k_public_a, qf::k_update_comment, {}, {}, {}, false, work());
        }
        qftest::spit(p.csv, c.edits.back());
        const std::string before = qftest::slurp(p.ledger);
        // The message is empty when the update goes through, so one call serves both outcomes.
        const std::string message = qftest::failure_of([&] { qf::update_ledger(p, c.key, qf::k_update_comment, {}, {}, {}, false, work()); });
        // Checked for both outcomes and over the whole history, since a plain secret in an older
        // block would be just as readable.
        for (const std::string& snapshot : snapshots_of(p.ledger)) {
            EXPECT_EQ(snapshot.find(secret), std::string::npos);
        }
        if (c.outcome == Outcome::refused) {
            EXPECT_NE(message.find("cannot update ledger '" + p.ledger + "'"), std::string::npos) << message;
            EXPECT_EQ(qftest::slurp(p.ledger), before);
            EXPECT_EQ(qftest::slurp(p.csv), c.edits.back());
        } else {
            EXPECT_EQ(message, "") << message;
            // The secret must be found after decryption; its absence above would also be met by a
            // snapshot that had lost the row.
            EXPECT_NE(decrypted(k_secret_a, snapshots_of(p.ledger).back()).find(secret), std::string::npos);
        }
    }
}

TEST_P(Update, DeclassifyStoresTheColumnAsTypedFromThenOn) {
    store("name,card\nAnn," + qf::encrypt_text(k_public_a, "4111", {}) + "\n");
    const qf::Project p = project();
    // Renamed: refused, naming the column and both ways on.
    qftest::spit(csv_file(), "name,Card\nAnn,4111\n");
    const std::string renamed = qftest::failure_of([&] { update(k_public_a); });
    EXPECT_NE(renamed.find("has no column 'card', which the ledger keeps encrypted: if it was renamed, encrypt the "
                           "new column first"),
              std::string::npos)
        << renamed;
    EXPECT_NE(renamed.find("--declassify card"), std::string::npos) << renamed;
    // A name the ledger does not keep encrypted, and a column still holding only values, are refused.
    const std::string unknown = qftest::failure_of([&] { qf::update_ledger(p, k_public_a, "m", std::string("name"), {}, {}, false, work()); });
    EXPECT_NE(unknown.find("--declassify name: the ledger keeps no column named 'name' encrypted"), std::string::npos)
        << unknown;
    // The column is there, but its one cell is a value. Storing it would leave the column
    // encrypted in the very block that is meant to make it public.
    qftest::spit(csv_file(), "name,card\nAnn," + qf::encrypt_text(k_public_a, "4111", {}) + "\n");
    EXPECT_NE(qftest::failure_of([&] { qf::update_ledger(p, k_public_a, "m", std::string("card"), {}, {}, false, work()); })
                  .find("holds encrypted values, so the block would not record it as public"),
              std::string::npos);
    // Stored without the column, then with it again as plain text: public from then on.
    qftest::spit(csv_file(), "name,Card\nAnn,4111\n");
    // The same renamed table that was refused above is accepted now, as the call names 'card' as
    // public.
    qf::update_ledger(p, k_public_a, "m", std::string("card"), {}, {}, false, work());
    EXPECT_EQ(last(), "name,Card\nAnn,4111\n");
    qftest::spit(csv_file(), "name,Card\nAnn,4111\nBob,4222\n");
    // Neither update names the column again: the earlier block is enough, for the renamed column
    // and for 'card' once it returns.
    EXPECT_TRUE(update(k_public_a).encrypted.empty());
    qftest::spit(csv_file(), "name,card\nAnn,4111\n");
    EXPECT_TRUE(update(k_public_a).encrypted.empty());
    EXPECT_EQ(last(), "name,card\nAnn,4111\n");
}

TEST_P(Update, ShortBase64NeedsNoKeyAndUpdatesAgainWithoutOne) {
    // 64-byte signatures in a table with no key pair: every update stores them as typed.
    const std::string table = "id,sig\n1," + qf::encode_base64(std::string(64, '\x7F')) + "\n";
    // From the second round on, the last snapshot already holds these cells, which is when they
    // could be taken for values of an encrypted column.
    for (int round = 0; round < 3; ++round) {
        qftest::spit(csv_file(), table);
        EXPECT_TRUE(update(dir.file("missing.qfp")).encrypted.empty());
        EXPECT_EQ(last(), table);
    }
}


// The whole cycle through the binary: no block ever holds a plain card, whatever the edits.
TEST(EncryptedCycle, NoBlockEverStoresAPlainTextOfAnEncryptedColumn) {
    TempDir dir;
    // The commands below name no key file; the tool runs in this directory and finds the pair
    // under these names.
    qftest::copy_file(k_public_a, dir.file("public.qfp"));
    qftest::copy_file(k_secret_a, dir.file("secret.qfs"));
    const auto run = [&](const std::vector<std::string>& args) {
        // A failed command is reported with its error text but does not stop the test; the result
        // is returned for checks on its output.
        const qftest::ToolRun r = qftest::run_tool(args, dir.path);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        return r;
    };
    // The second card holds the characters of an XML entity. They must be escaped again in the
    // ledger, and a reader that decoded them twice would give "4<2>2" instead.
    std::vector<std::string> cards = {"4111-1111", "4&lt;2>2"};
    run({"init", "demo"});
    qftest::spit(dir.file("demo.csv"), "name,card\nAnn,4111-1111\nBob,\"4&lt;2>2\"\n");
    run({"encrypt_csv", "-i", "demo.csv", "-o", "demo.csv", "-c", "card"});
    run({"update", "demo"});
    for (int round = 0; round < 4; ++round) {
        // Round 2 goes by way of the packed form. The ledger is deleted in between, so the one
        // used from then on must come out of unpack.
        if (round == 2) {
            run({"pack", "demo"});
            std::remove(dir.file("demo.qfl").c_str());
            run({"unpack", "demo"});
        } else {
            run({"extract", "demo"});
        }
        // The working CSV is plain again at this point, so each update has to encrypt all the
        // cards anew, not just the added one.
        const std::string extracted = qftest::slurp(dir.file("demo.csv"));
        for (const std::string& card : cards) {
            EXPECT_NE(extracted.find(card), std::string::npos) << round << ": " << card;
        }
        // Gives "5000-&#0" in round 0 and "5100-&#1" in round 1: distinct texts with characters
        // that XML treats specially.
        const std::string card = "5" + std::to_string(round) + "00-&#" + std::to_string(round);
        cards.push_back(card);
        qftest::spit(dir.file("demo.csv"), extracted + "Row" + std::to_string(round) + "," + card + "\r\n");
        const qftest::ToolRun r = run({"update", "demo"});
        // The count follows from the list: two cards at the start and one added make 3 in round 0,
        // and 6 in round 3. The comparison is exact, so any further output on the error stream
        // fails too.
        EXPECT_EQ(r.err, "quillfen: encrypted " + std::to_string(cards.size()) +
                             " cells before storing the snapshot: " + std::to_string(cards.size()) +
                             " in column 2 'card'\n");
        for (const std::string& snapshot : snapshots_of(dir.file("demo.qfl"))) {
            for (const std::string& plain : cards) {
                EXPECT_EQ(snapshot.find(plain), std::string::npos) << round << ": " << plain;
            }
        }
    }
    EXPECT_EQ(run({"validate", "demo"}).out, "The ledger has been validated with 0 errors\n");
}

// rekey moves the last snapshot's values to the new pair and changes no other byte.
TEST_P(Update, RekeyMovesTheValuesToTheNewKeyAndKeepsEveryOtherByte) {
    const std::string card = qf::encrypt_text(k_public_a, "4111", {});
    const std::string pin = qf::encrypt_text(k_public_a, "1234", {});
    // The history has no encrypted column yet, so Bob's "plain" is stored as typed beside a value
    // in the same column. That is why two cells are rekeyed below and not three.
    store("name,card,pin\nAnn," + card + ",\"" + pin + "\"\nBob,,plain\n");
    const std::string before = last();
    const qf::Report report = qf::rekey_ledger(project(), k_secret_a, k_public_b, {}, {}, false, work());
    const std::string& fingerprint = report.new_key_fingerprint;
    EXPECT_EQ(report.rekeyed_cells, 2u);
    EXPECT_EQ(fingerprint, qf::public_key_fingerprint(qf::read_pkcs1_pem(k_public_b, qf::KeyPart::public_key).get()));
    // As `openssl rsa -RSAPublicKey_in -in public.qfp -RSAPublicKey_out -outform DER | sha256sum` gives it.
    EXPECT_EQ(fingerprint, "0e12c13ad38ef02ded79769bd7bf6143bbcb72b41b31dfa724b68c9e2027ee80");
    const qftest::Ledger tree = qftest::read_tree(ledger());
    std::vector<std::string> comments;
    for (const qftest::Element& element : tree.elements) {
        if (element.name == "comment") {
            comments.push_back(element.text);
        }
    }
    // The block's comment records the new key by its fingerprint, so the ledger itself shows which
    // key its values were moved to.
    EXPECT_EQ(comments.back(), "rekeyed for public key sha256:" + fingerprint);
    const std::string after = last();
    const std::vector<std::string> values = values_in(after);
    ASSERT_EQ(values.size(), 2u);
    for (const std::string& value : values) {
        // The old private key must fail on both; a value left as it was would still open.
        EXPECT_NE(qftest::failure_of([&] { qf::decrypt_text(k_secret_a, value); }), "");
    }
    EXPECT_EQ(decrypted(qftest::test_data("pair_b/secret.qfs"), after), decrypted(k_secret_a, before));
    EXPECT_EQ(qf::validate_ledger(project(), qf::k_signing_public_key_file).errors, 0);
}

TEST_P(Update, RekeyRefusesAValueTheCurrentKeyCannotOpen) {
    // A value for a third key of the same size cannot be moved: nothing is written.
    store("name,card\nAnn," + qf::encrypt_text(k_public_a, "4111", {}) + "\nBob," +
          qf::encrypt_text(k_public_b, "4222", {}) + "\n");
    const std::string ledger_before = qftest::slurp(ledger());
    const std::string message =
        qftest::failure_of([&] { qf::rekey_ledger(project(), k_secret_a, k_public_small, {}, {}, false, work()); });
    EXPECT_NE(message.find("cannot rekey ledger '" + ledger() + "': the last snapshot in '" + ledger() +
                           "', record 3, column 2 'card': the value does not open with the current private key"),
              std::string::npos)
        << message;
    // Ann's value could have been moved, but a rekey that fails on one cell writes none of them.
    EXPECT_EQ(qftest::slurp(ledger()), ledger_before);
    EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
}

// rekey on 1, 2 or 7 threads: the same values moved, every other byte kept, and of two values the
// key cannot open, the first in the table named.
TEST_P(Update, RekeyOnAnyNumberOfThreadsMovesTheSameValuesAndNamesTheFirstFailure) {
    std::string table = "name,card\n";
    for (int r = 2; r < 152; ++r) {
        // 64 and 121 both leave 1 when divided by 3, so they are not among the plain cells and do
        // get a value of pair b.
        const bool stranger = r == 64 || r == 121;
        table += "n" + std::to_string(r) + "," +
                 (r % 3 == 0 ? std::string("plain") : qf::encrypt_text(stranger ? k_public_b : k_public_a, std::to_string(r), {})) +
                 "\n";
    }
    store(table);
    const std::string ledger_before = qftest::slurp(ledger());
    const std::string message = qftest::failure_of(
        [&] { qf::rekey_ledger(project(), k_secret_a, k_public_small, {}, {}, false, work()); });
    // With several threads record 121 may fail before 64 does; the message must still name the
    // first in the table.
    EXPECT_NE(message.find("', record 64, column 2 'card': the value does not open"), std::string::npos) << message;
    EXPECT_EQ(qftest::slurp(ledger()), ledger_before);

    // Removes the newline in front of a record together with its text and leaves the one after it,
    // so no empty line remains. The comma ends the number, so that longer numbers starting with
    // the same digits would not match.
    const std::string moved_table = std::regex_replace(table, std::regex("\nn(64|121),[^\n]*"), "");
    store(moved_table);
    // Read back from the ledger instead of using `moved_table`, because this second store has
    // turned the plain cells into values.
    const std::string before = last();
    // Records 2 to 151 are 150 cards; without the two foreign ones 148 are left, of which 50 were
    // typed as plain text.
    EXPECT_EQ(qf::rekey_ledger(project(), k_secret_a, k_public_small, {}, {}, false, work()).rekeyed_cells, 148u);  // the plain cells too: update encrypted them, the column holding values
    const std::string after = last();
    EXPECT_EQ(decrypted(k_secret_small, after), decrypted(k_secret_a, before));
    // With each value replaced by V, old and new text must be equal as raw characters. Unlike the
    // comparison of decrypted texts, this one also notices changed quotes or line ends.
    EXPECT_EQ(std::regex_replace(after, std::regex("[A-Za-z0-9+/]{86}=="), "V"),
              std::regex_replace(before, std::regex("[A-Za-z0-9+/]{683}="), "V"));
}

// Each TEST_P above runs once per thread count; without these two lines the suites would have no
// instances to run. EncryptedCycle is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Threads, EncryptCsv, testing::Values(1u, 2u, 7u));
INSTANTIATE_TEST_SUITE_P(Threads, Update, testing::Values(1u, 2u, 7u));

}  // namespace
