// Packed files of every length up to just past the header, as the cut-off start of a real packed
// file and as random bytes: unpack refuses each one, names the packed file, and writes nothing.
#include "common/names.hpp"
#include "formats/chain.hpp"
#include "operations/ledger_commands.hpp"
#include "operations/packed_commands.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qftest::list_dir;
using qftest::slurp;
using qftest::spit;
using qftest::test_data;

// The fixture pairs are 4096-bit.
constexpr std::size_t k_k = 512;
constexpr std::size_t k_header = k_k + 32;

class HostilePackedFiles : public testing::Test {
protected:
    void SetUp() override {
        qf::initialize_project(files);
        spit(project + ".csv", "id,name\r\n1,caf\xc3\xa9\r\n");
        qf::update_ledger(files, qf::k_public_key_file, qf::k_update_comment, std::nullopt, {});
        qf::pack_ledger(files, test_data("pair_a/public.qfp"), {});
        genuine = slurp(project + ".qfk");
        ASSERT_GT(genuine.size(), k_header + 33);
    }

    // Unpacks `packed` over an old ledger and working CSV; gives the diagnostic, or "" when none.
    std::string unpack(const std::string& packed, const std::string& skf) {
        spit(project + ".qfk", packed);
        spit(project + ".qfl", "old ledger\n");
        spit(project + ".csv", "old csv\r\n");
        std::string message;
        try {
            qf::unpack_chain(files, skf, qf::k_signing_public_key_file);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(slurp(project + ".qfl"), "old ledger\n");
        EXPECT_EQ(slurp(project + ".csv"), "old csv\r\n");
        EXPECT_EQ(slurp(project + ".qfk"), packed);
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"demo.csv", "demo.qfk", "demo.qfl"}));
        return message;
    }

    qftest::TempDir dir;
    const std::string project = dir.file("demo");
    const qf::Project files = qf::project_named(project);
    std::string genuine;
};

TEST_F(HostilePackedFiles, EveryLengthUpToPastTheHeaderIsRefusedAndWritesNothing) {
    std::mt19937 random(20250102);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::string qfk = "'" + project + ".qfk'";
    for (std::size_t length = 0; length <= k_header + 1; ++length) {
        std::string noise(length, '\0');
        for (char& c : noise) {
            c = static_cast<char>(byte(random));
        }
        for (const auto& [kind, packed] : {std::pair{"cut-off genuine file", genuine.substr(0, length)},
                                           std::pair{"random bytes", noise}}) {
            SCOPED_TRACE(std::string(kind) + " of " + std::to_string(length) + " bytes");
            const std::string message = unpack(packed, test_data("pair_a/secret.qfs"));
            ASSERT_FALSE(message.empty()) << "unpacked";
            EXPECT_NE(message.find(qfk), std::string::npos) << message;
            if (length < k_header) {
                EXPECT_NE(message.find("fails authentication: it is " + std::to_string(length) + " bytes long"),
                          std::string::npos)
                    << message;
            }
        }
    }
}

// The binary on a few of them: status 3, the diagnostic alone, no report line.
TEST_F(HostilePackedFiles, TheCommandFailsWithTheDiagnosticAlone) {
    for (const std::size_t length : {std::size_t{0}, k_k - 1, k_k, k_header - 1, k_header, k_header + 1}) {
        SCOPED_TRACE(length);
        spit(project + ".qfk", genuine.substr(0, length));
        const auto run = qftest::run_tool({"unpack", "demo", "-skf", test_data("pair_a/secret.qfs")}, dir.path);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("quillfen: error: packed ledger 'demo.qfk' fails authentication", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
}

// A private key too short for RSA-OAEP to carry a session key (512 bits: k = 64 < 74) unwraps nothing.
TEST_F(HostilePackedFiles, AKeyTooSmallForOaepUnpacksNothing) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{64 + 32}, genuine.size()}) {
        SCOPED_TRACE(length);
        const std::string message = unpack(genuine.substr(0, length), test_data("small/secret_512.qfs"));
        EXPECT_NE(message.find("demo.qfk"), std::string::npos) << message;
    }
}

}  // namespace
