/*
 * Tests how an RSA key pair is generated and how its two files reach the disk. One test generates
 * a real pair and checks its size, exponent, consistency and use; the others write fixture keys,
 * which is quick, and look at contents, file modes and failures. The files go to the current
 * directory, so each test moves the process into a temporary directory for the call and back
 * afterwards.
 */
#include "crypto/keys.hpp"
#include "crypto/value_cipher.hpp"

#include "support/tool.hpp"
#include "operations/key_commands.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace qftest;

namespace {

// One test on purpose: CTest runs each test in a process of its own, and generating a 4096-bit
// key takes seconds. How the files are written is tested with the fixture keys (keys_test).
TEST(MakeKeys, WritesAFresh4096BitPairThatWorksAndNarrowsAnOldSecretKey) {
    TempDir dir;
    spit(dir.file("secret.qfs"), "an older secret key");
    // Readable by everyone at first, so that the check for 0600 below shows the mode being
    // narrowed and not just kept.
    chmod(dir.file("secret.qfs").c_str(), 0644);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The exception is caught here so that the process leaves the temporary directory before the
    // test goes on or ends.
    try {
        qf::make_keys(true);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ASSERT_EQ(chdir(previous), 0);

    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"public.qfp", "secret.qfs"}));
    EXPECT_EQ(mode_of(dir.file("secret.qfs")), 0600u);

    const qf::PkeyPtr public_key = qf::read_pkcs1_pem(dir.file("public.qfp"), qf::KeyPart::public_key);
    const qf::PkeyPtr private_key = qf::read_pkcs1_pem(dir.file("secret.qfs"), qf::KeyPart::private_key);
    EXPECT_EQ(EVP_PKEY_get_bits(private_key.get()), 4096);
    // The modulus has 4096 / 8 = 512 bytes.
    EXPECT_EQ(qf::modulus_bytes(public_key.get()), 512u);
    // Has to be null at the call: OpenSSL then allocates the number itself, and the test must free
    // it.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(public_key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_TRUE(BN_is_word(e, 65537));
    BN_free(e);
    EXPECT_EQ(EVP_PKEY_eq(public_key.get(), private_key.get()), 1);
    // EVP_PKEY_eq compares the public parts, so the key read from the secret file may be compared
    // with the public key as well.
    EXPECT_EQ(EVP_PKEY_eq(qf::read_rsa_key(dir.file("public.qfp")).get(), public_key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(qf::read_rsa_key(dir.file("secret.qfs")).get(), public_key.get()), 1);

    // OpenSSL finds the private key consistent (primes, exponents, CRT values).
    const std::string command = "openssl rsa -check -noout -in '" + dir.file("secret.qfs") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);

    const std::string value = qf::encrypt_text(dir.file("public.qfp"), "a fresh pair", {});
    EXPECT_EQ(qf::decrypt_text(dir.file("secret.qfs"), value), "a fresh pair");
    // A different private key must fail with an exception instead of returning some other text.
    EXPECT_THROW(qf::decrypt_text(test_data("pair_a/secret.qfs"), value), std::runtime_error);
}

// Runs `body` with `dir` as the current directory, which the key files are written to.
template <typename Body>
void in_directory(const std::string& dir, Body body) {
    char previous[4096];
    if (getcwd(previous, sizeof previous) == nullptr || chdir(dir.c_str()) != 0) {
        throw std::runtime_error("cannot change directory");
    }
    try {
        // The body may throw, as the failure test expects; the old directory is restored on that
        // path too, and the exception goes on to the caller unchanged.
        body();
    } catch (...) {
        (void)!chdir(previous);
        throw;
    }
    (void)!chdir(previous);
}


TEST(KeyFiles, AreWrittenWholeWithTheirModes) {
    TempDir dir;
    const qf::PkeyPtr key = qf::read_rsa_key(test_data("pair_a/secret.qfs"));
    in_directory(dir.path, [&] { qf::write_rsa_key_files(qf::pkcs1_pem_pair(key.get())); });
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"public.qfp", "secret.qfs"}));
    // Writing a key that was read from a fixture must give the fixture's own bytes, so the PEM
    // encoding is pinned as well as the key.
    EXPECT_EQ(slurp(dir.file("public.qfp")), slurp(test_data("pair_a/public.qfp")));
    EXPECT_EQ(slurp(dir.file("secret.qfs")), slurp(test_data("pair_a/secret.qfs")));
    EXPECT_EQ(mode_of(dir.file("secret.qfs")), 0600u);
    // A new public key file follows the process's umask: with 022, for example, the mode is 0644.
    // The secret key's 0600 is expected whatever the umask is.
    EXPECT_EQ(mode_of(dir.file("public.qfp")), 0666 & ~current_umask());
}

TEST(KeyFiles, ReplacingNarrowsTheSecretKeyAndKeepsThePublicKeysMode) {
    TempDir dir;
    spit(dir.file("secret.qfs"), "old secret");
    spit(dir.file("public.qfp"), "old public");
    chmod(dir.file("secret.qfs").c_str(), 0644);
    // A mode other than the usual 0644, so that keeping it can be told from creating the file
    // anew.
    chmod(dir.file("public.qfp").c_str(), 0640);
    const qf::PkeyPtr key = qf::read_rsa_key(test_data("pair_b/secret.qfs"));
    in_directory(dir.path, [&] { qf::write_rsa_key_files(qf::pkcs1_pem_pair(key.get())); });
    EXPECT_EQ(slurp(dir.file("secret.qfs")), slurp(test_data("pair_b/secret.qfs")));
    EXPECT_EQ(slurp(dir.file("public.qfp")), slurp(test_data("pair_b/public.qfp")));
    EXPECT_EQ(mode_of(dir.file("secret.qfs")), 0600u);
    EXPECT_EQ(mode_of(dir.file("public.qfp")), 0640u);
}

// Both files have to be ready before either old one is replaced. If the secret key were put in
// place first, a failure on the public key would leave two halves that do not belong together.
TEST(KeyFiles, AFailureOnEitherFileLeavesTheOldPairWhole) {
    const qf::PkeyPtr key = qf::read_rsa_key(test_data("pair_b/secret.qfs"));
    // A link into a directory that does not exist: its file cannot be created.
    for (const std::string broken : {"secret.qfs", "public.qfp"}) {
        SCOPED_TRACE(broken + " cannot be written");
        TempDir dir;
        const std::string intact = broken == "secret.qfs" ? "public.qfp" : "secret.qfs";
        spit(dir.file(intact), "old " + intact);
        ASSERT_EQ(symlink("gone/target", dir.file(broken).c_str()), 0);
        try {
            in_directory(dir.path, [&] { qf::write_rsa_key_files(qf::pkcs1_pem_pair(key.get())); });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            const std::string role = broken == "secret.qfs" ? "private key" : "public key";
            EXPECT_EQ(std::string(e.what()), "cannot create " + role + " '" + broken + "': No such file or directory");
        }
        EXPECT_EQ(slurp(dir.file(intact)), "old " + intact);
        // The dangling link is still listed under its name, and no temporary file stands beside
        // it.
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"public.qfp", "secret.qfs"}));
    }
}

}  // namespace
