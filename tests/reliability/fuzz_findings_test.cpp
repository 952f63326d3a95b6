// Faults the fuzz targets found, kept as tests of the behaviour that replaced them.
#include "formats/chain.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/ledger_writer.hpp"
#include "support/ledger_tree.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using qftest::slurp;
using qftest::spit;

// expat takes U+00AA, U+00B5 and U+00BA as name characters in an ISO-8859-1 or UTF-16 document
// but not in a UTF-8 one. A hand-edited ledger with such a name reads, but written back as UTF-8
// it would no longer read: the writer refuses it, and an update leaves the file as it was.
TEST(FuzzFindings, ANameThatWouldNotReadBackIsRefusedAndTheLedgerKept) {
    const std::string block = "<block><csv>a</csv><comment>c</comment><datetime>d</datetime><hash>h</hash></block>";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"element name in ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Quillfen>" + block + "<r\xaa/></Quillfen>"},
        {"attribute name in ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Quillfen a\xb5=\"1\">" + block + "</Quillfen>"},
        {"element name in UTF-16",
         [&] {
             const std::string ascii = "<Quillfen>" + block + "<x\xba/></Quillfen>";
             std::string utf16 = "\xff\xfe";
             for (const char c : ascii) {
                 utf16 += c;
                 utf16 += '\0';
             }
             return utf16;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qftest::Ledger ledger = qftest::parse_tree(c.bytes, "hand.qfl");
        try {
            qftest::serialise_tree(ledger);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("which a ledger file cannot carry in a name"), std::string::npos)
                << e.what();
        }

        qftest::TempDir dir;
        spit(dir.file("demo.qfl"), c.bytes);
        spit(dir.file("demo.csv"), "id\n1\n");
        const auto validate = qftest::run_tool({"validate", "demo"}, dir.path);
        EXPECT_EQ(validate.status, 1) << validate.err;
        const auto update = qftest::run_tool({"update", "demo"}, dir.path);
        EXPECT_EQ(update.status, 3);
        EXPECT_EQ(update.err.rfind("quillfen: error: cannot write ledger 'demo.qfl': the name '", 0), 0u)
            << update.err;
        EXPECT_EQ(slurp(dir.file("demo.qfl")), c.bytes);
        EXPECT_EQ(qftest::list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfl"}));
    }
}

// Other names above U+007F are written as they are and read back.
TEST(FuzzFindings, OtherNonAsciiNamesStillRoundTrip) {
    const std::string bytes = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r\xe9sum\xe9 n\xe9=\"\xe9\"/>";
    const qftest::Ledger ledger = qftest::parse_tree(bytes, "hand.qfl");
    const std::string written = qftest::serialise_tree(ledger);
    EXPECT_EQ(written, "<r\xc3\xa9sum\xc3\xa9 n\xc3\xa9=\"&#233;\" />");
    EXPECT_EQ(qftest::serialise_tree(qftest::parse_tree(written, "written.qfl")), written);
}

}  // namespace
