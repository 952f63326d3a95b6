/*
 * Tests how RSA keys are read and written, with a key loaded straight through OpenSSL as the
 * reference. That key is encoded in many forms, some then damaged or relabelled, and each form
 * goes to three readers: PKCS#1 public, PKCS#1 private and general. A shared check compares the
 * loaded key with the reference or examines the error text, including that it shows no key text.
 * Passphrase-protected keys are also read in a child process, since a reader that prompted would
 * hang.
 */
#include "crypto/keys.hpp"

#include "support/tool.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <map>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qftest;

namespace {

// Gives the reference key without going through the readers under test, so a mistake in them
// cannot hide on both sides of a comparison. The decoder works out the encoding and key type for
// itself.
qf::PkeyPtr load_with_openssl(const std::string& path) {
    const std::string bytes = slurp(path);
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, nullptr, nullptr, nullptr, 0, nullptr, nullptr), &OSSL_DECODER_CTX_free);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The decoder moves the pointer and lowers the count as it consumes input, so both are local
    // variables.
    std::size_t left = bytes.size();
    if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1) {
        throw std::runtime_error("cannot load " + path);
    }
    // The decoder stored the new key in raw; from here the returned pointer owns it and frees it.
    return qf::PkeyPtr(raw, &EVP_PKEY_free);
}

// The key in another encoding, optionally encrypted under the passphrase "pw".
std::string encode_key(EVP_PKEY* key, int selection, const char* type, const char* structure,
                       bool encrypted = false) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr), &OSSL_ENCODER_CTX_free);
    // The cipher and passphrase are set only when encryption is asked for, as the && stops early
    // otherwise. The 2 is the length of "pw".
    if (!ctx || (encrypted && (OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-256-CBC", nullptr) != 1 ||
                               OSSL_ENCODER_CTX_set_passphrase(
                                   ctx.get(), reinterpret_cast<const unsigned char*>("pw"), 2) != 1))) {
        throw std::runtime_error("cannot set up encoder");
    }
    // A null pointer asks OpenSSL to allocate the output, which then has to be released with
    // OPENSSL_free once copied.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
        throw std::runtime_error(std::string("cannot encode ") + type + " " + structure);
    }
    // The length is needed because DER output is binary and may contain zero bytes.
    std::string out(reinterpret_cast<const char*>(data), length);
    OPENSSL_free(data);
    return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not matched again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Changes the label on the begin and end lines and leaves the Base64 body alone. The word in front
// and the dash behind pin the whole label: replacing "PRIVATE KEY" does not touch a line that says
// "BEGIN RSA PRIVATE KEY-".
std::string relabel(const std::string& pem, const std::string& from, const std::string& to) {
    return replace_all(replace_all(pem, "BEGIN " + from + "-", "BEGIN " + to + "-"), "END " + from + "-",
                       "END " + to + "-");
}

// Splits at each line feed and drops the feed. Text after the last one is left out, so "a\nb"
// gives just "a"; a PEM file that ends in a line feed loses nothing.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Puts the ending after each line, the last one included, so with the default it undoes lines_of
// for text that ends in a line feed.
std::string join_lines(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string text;
    for (const auto& line : lines) {
        text += line + end;
    }
    return text;
}

// What a reader should make of a file: a key (public or full), or a failure whose message holds `fragment`.
struct Expect {
    // With either, loading and failing are both accepted, but a key that loads must still equal
    // the reference, and an error must still keep key text out.
    enum { public_key, full_key, failure, either } kind;
    std::string fragment;
};
const Expect k_public{Expect::public_key, ""};
const Expect k_full{Expect::full_key, ""};
const Expect k_either{Expect::either, ""};
// An empty fragment is found in any message, so the reason is left open while the start of the
// message is still checked.
Expect fails(std::string fragment = "") { return {Expect::failure, std::move(fragment)}; }

// One file's name and content with the outcome expected from each of the three readers.
struct ReaderCase {
    std::string name;
    std::string bytes;
    Expect pkcs1_public;
    Expect pkcs1_private;
    Expect general;
};

// Asks for the RSA private exponent, which a public key lacks. The pointer stays null if the
// lookup fails, and BN_clear_free accepts null.
bool has_private_half(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    // A failed lookup can leave an entry in OpenSSL's error queue, which check would then report
    // as left behind by the reader.
    ERR_clear_error();
    return has;
}

class KeyReaders : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one directory and one
    // parsed key; the matching teardown deletes both.
    static void SetUpTestSuite() {
        dir = new TempDir;
        reference = new qf::PkeyPtr(load_with_openssl(test_data("pair_a/secret.qfs")));
    }
    static void TearDownTestSuite() {
        delete reference;
        delete dir;
    }

    // Runs `read` on `bytes` written to a file and checks the outcome against `expect`.
    template <typename Read>
    void check(const std::string& name, const std::string& bytes, const Expect& expect, const std::string& role,
               Read read) {
        // The path is kept because the error message has to quote it.
        const std::string path = dir->file(name);
        spit(path, bytes);
        SCOPED_TRACE(name + " read as " + role);
        try {
            const qf::PkeyPtr key = read(path);
            ASSERT_NE(expect.kind, Expect::failure) << "loaded, expected: " << expect.fragment;
            if (expect.kind != Expect::either) {
                EXPECT_EQ(has_private_half(key.get()), expect.kind == Expect::full_key);
            }
            // For RSA this compares the public parts, so a public key also equals the full
            // reference.
            EXPECT_EQ(EVP_PKEY_eq(key.get(), reference->get()), 1);
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_TRUE(expect.kind == Expect::failure || expect.kind == Expect::either) << message;
            if (expect.kind == Expect::failure) {
                // Searching backwards from position 0 can match only at the start, which makes
                // this a prefix test.
                EXPECT_EQ(message.rfind("cannot load " + role + " '" + path + "': ", 0), 0u) << message;
                EXPECT_NE(message.find(expect.fragment), std::string::npos) << message;
            }
            // This holds for expected failures and for the open cases alike.
            EXPECT_EQ(message.find(secret_line), std::string::npos) << "key text in: " << message;
        }
        // OpenSSL keeps its errors in a queue for each thread, so an entry left here could be
        // blamed on a later, unrelated call.
        EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL error left behind";
    }

    static TempDir* dir;
    static qf::PkeyPtr* reference;
    // Sixteen characters from the fourth line of the private key file, inside the Base64 body,
    // serve as a sample of key text to look for in messages.
    std::string secret_line = lines_of(slurp(test_data("pair_a/secret.qfs"))).at(3).substr(0, 16);
};
TempDir* KeyReaders::dir = nullptr;
qf::PkeyPtr* KeyReaders::reference = nullptr;

TEST_F(KeyReaders, EachReaderTakesItsOwnEncodingsAndRefusesTheRest) {
    EVP_PKEY* key = reference->get();
    const std::string public_pem = slurp(test_data("pair_a/public.qfp"));
    const std::string private_pem = slurp(test_data("pair_a/secret.qfs"));
    const std::string spki_pem = encode_key(key, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo");
    const std::string pkcs8_pem = encode_key(key, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
    const std::string encrypted_pkcs1 = encode_key(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", true);
    const std::string encrypted_pkcs8 = encode_key(key, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", true);
    // These two checks confirm that the encoder produced the two different encrypted forms: one
    // marked by a header inside the block, one by its label.
    ASSERT_NE(encrypted_pkcs1.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    ASSERT_NE(encrypted_pkcs8.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    const qf::PkeyPtr ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_TRUE(ec);

    auto private_lines = lines_of(private_pem);
    auto truncated = private_lines;
    truncated.erase(truncated.begin() + 5);
    auto unterminated = private_lines;
    // The last line is the end line, so the block is left open.
    unterminated.pop_back();
    auto with_header = private_lines;
    // Puts a header between the begin line and the body.
    with_header.insert(with_header.begin() + 1, "Comment: made elsewhere");
    auto not_base64 = private_lines;
    // The exclamation mark is outside the Base64 alphabet, and it lands in the middle of a body
    // line.
    not_base64[4][10] = '!';

    // After the name and bytes, each entry gives the outcome for the PKCS#1 public reader, the
    // PKCS#1 private reader and the general reader, in that order. The PKCS#1 readers want both
    // the right label and the right structure; the general one also takes DER,
    // SubjectPublicKeyInfo and PKCS#8.
    const std::vector<ReaderCase> cases = {
        {"pkcs1_public.pem", public_pem, k_public, fails("no RSA PRIVATE KEY block"), k_public},
        {"pkcs1_private.pem", private_pem, fails("no RSA PUBLIC KEY block"), k_full, k_full},
        {"pkcs1_public.der", encode_key(key, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific"),
         fails("no RSA PUBLIC KEY block"), fails("no RSA PRIVATE KEY block"), k_public},
        {"pkcs1_private.der", encode_key(key, EVP_PKEY_KEYPAIR, "DER", "type-specific"), fails(), fails(), k_full},
        {"spki.pem", spki_pem, fails("no RSA PUBLIC KEY block (the file holds a block labelled PUBLIC KEY)"), fails(),
         k_public},
        {"spki.der", encode_key(key, EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo"), fails(), fails(),
         k_public},
        {"pkcs8.pem", pkcs8_pem, fails(), fails("no RSA PRIVATE KEY block (the file holds a block labelled PRIVATE KEY)"),
         k_full},
        {"pkcs8.der", encode_key(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo"), fails(), fails(), k_full},
        // The right label around the wrong structure.
        {"spki_labelled_pkcs1.pem", relabel(spki_pem, "PUBLIC KEY", "RSA PUBLIC KEY"),
         fails("the RSA PUBLIC KEY block does not hold a PKCS#1 RSAPublicKey"), fails(), k_either},
        {"pkcs8_labelled_pkcs1.pem", relabel(pkcs8_pem, "PRIVATE KEY", "RSA PRIVATE KEY"), fails(),
         fails("the RSA PRIVATE KEY block does not hold a PKCS#1 RSAPrivateKey"), k_either},
        {"public_labelled_private.pem", relabel(public_pem, "RSA PUBLIC KEY", "RSA PRIVATE KEY"), fails(),
         fails("does not hold a PKCS#1 RSAPrivateKey"), k_either},
        {"private_labelled_public.pem", relabel(private_pem, "RSA PRIVATE KEY", "RSA PUBLIC KEY"),
         fails("does not hold a PKCS#1 RSAPublicKey"), fails(), k_either},
        // Passphrase-protected keys.
        {"encrypted_pkcs1.pem", encrypted_pkcs1, fails(), fails("protected by a passphrase"),
         fails("protected by a passphrase")},
        {"encrypted_pkcs8.pem", encrypted_pkcs8, fails(), fails("protected by a passphrase"),
         fails("protected by a passphrase")},
        {"encrypted_pkcs8.der", encode_key(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", true), fails(), fails(),
         fails("protected by a passphrase")},
        // Layout the PKCS#1 reader tolerates, and damage it does not.
        {"text_around_crlf.pem", "Bag Attributes\r\n" + join_lines(private_lines, "\r\n") + "trailer\n", fails(),
         k_full, k_either},
        {"truncated.pem", join_lines(truncated), fails(), fails("does not hold a PKCS#1 RSAPrivateKey"), fails()},
        {"unterminated.pem", join_lines(unterminated), fails(), fails("the RSA PRIVATE KEY block has no end line"),
         fails()},
        {"header.pem", join_lines(with_header), fails(), fails("header lines"), k_either},
        {"not_base64.pem", join_lines(not_base64), fails(), fails("not valid Base64"), fails()},
        // Not an RSA key at all.
        {"ec.pem", encode_key(ec.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo"), fails(), fails(),
         fails("not an RSA key")},
        {"empty", "", fails("no RSA PUBLIC KEY block"), fails("no RSA PRIVATE KEY block"), fails("not an RSA key")},
    };
    for (const auto& c : cases) {
        // The role has to match the wording of the reader's error, because check builds the
        // expected start of the message from it.
        check(c.name, c.bytes, c.pkcs1_public, "public key",
              [](const std::string& path) { return qf::read_pkcs1_pem(path, qf::KeyPart::public_key); });
        check(c.name, c.bytes, c.pkcs1_private, "private key",
              [](const std::string& path) { return qf::read_pkcs1_pem(path, qf::KeyPart::private_key); });
        check(c.name, c.bytes, c.general, "RSA key", [](const std::string& path) { return qf::read_rsa_key(path); });
    }
}

TEST_F(KeyReaders, AMissingFileIsNamedWithTheSystemsReason) {
    const std::string path = dir->file("missing.qfs");
    // Each role is paired with a call that throws its key away, so one loop can test all three
    // readers.
    const std::vector<std::pair<std::string, std::function<void()>>> reads = {
        {"private key", [&] { qf::read_pkcs1_pem(path, qf::KeyPart::private_key); }},
        {"public key", [&] { qf::read_pkcs1_pem(path, qf::KeyPart::public_key); }},
        {"RSA key", [&] { qf::read_rsa_key(path); }},
    };
    for (const auto& [role, read] : reads) {
        try {
            read();
            ADD_FAILURE() << role << " loaded from a missing file";
        } catch (const std::runtime_error& e) {
            // The whole text is compared. It says "cannot read", unlike the "cannot load" that is
            // expected when a file's content is refused.
            EXPECT_EQ(std::string(e.what()), "cannot read " + role + " '" + path + "': No such file or directory");
        }
    }
}

TEST(ModulusBytes, IsTheModulusLengthInBytes) {
    // 512 bytes make a 4096-bit modulus, and 64 make a 512-bit one. One file holds a public key
    // and the other a private key, so both kinds are measured.
    EXPECT_EQ(qf::modulus_bytes(qf::read_rsa_key(test_data("pair_a/public.qfp")).get()), 512u);
    EXPECT_EQ(qf::modulus_bytes(qf::read_rsa_key(test_data("small/secret_512.qfs")).get()), 64u);
}

TEST(PemPair, IsTheToolsOwnFormat) {
    // The fixture pairs are in the format every key file has: PKCS#1 PEM, 64-character lines, LF.
    for (const std::string pair : {"pair_a", "pair_b"}) {
        // The private file holds the public values too, so this one key yields both texts, which
        // must match the files byte for byte.
        const qf::PkeyPtr key = qf::read_rsa_key(test_data(pair + "/secret.qfs"));
        const qf::PemPair pem = qf::pkcs1_pem_pair(key.get());
        EXPECT_EQ(pem.public_pem, slurp(test_data(pair + "/public.qfp"))) << pair;
        EXPECT_EQ(pem.private_pem, slurp(test_data(pair + "/secret.qfs"))) << pair;
    }
}

// Runs both readers on an encrypted key in a child process whose terminal situation `setup`
// arranges; returns what the controlling terminal received, and fails the test if the child hangs.
struct ChildOutcome {
    // Stays false when the child had to be killed; the status is the raw value from waitpid and
    // needs the W macros to be read.
    bool finished = false;
    int status = -1;
    std::string terminal_output;
};

ChildOutcome read_encrypted_key_in_child(const std::string& pkcs1_file, const std::string& pkcs8_file,
                                         bool with_terminal) {
    int master = -1;
    std::string slave_name;
    if (with_terminal) {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process itself.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The other end cannot be opened until access to it is granted and it is unlocked, so this
        // order matters.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
            throw std::runtime_error("no pseudo-terminal");
        }
        // ptsname may return a static buffer, so the name is copied before the fork.
        slave_name = ptsname(master);
    }
    const pid_t pid = fork();
    // The child reports through its exit code alone, since a test assertion recorded here would be
    // lost with the process.
    if (pid == 0) {
        // A new session has no controlling terminal until it opens one.
        setsid();
        close(0);
        if (with_terminal) {
            const int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0) {
                _exit(90);
            }
            // With descriptor 0 just closed, open normally returns 0 and this changes nothing; it
            // matters if another number came back.
            dup2(tty, 0);
        }
        // Counts refusals that give the passphrase as the reason: two files through the general
        // reader and one through the PKCS#1 reader, so 3 is full success.
        int refused = 0;
        for (const auto& file : {pkcs1_file, pkcs8_file}) {
            try {
                qf::read_rsa_key(file);
            } catch (const std::runtime_error& e) {
                refused += std::string(e.what()).find("protected by a passphrase") != std::string::npos;
            }
        }
        try {
            qf::read_pkcs1_pem(pkcs1_file, qf::KeyPart::private_key);
        } catch (const std::runtime_error& e) {
            refused += std::string(e.what()).find("protected by a passphrase") != std::string::npos;
        }
        // _exit skips the exit handlers and the buffered output inherited from the parent, which
        // would otherwise run or be printed twice.
        _exit(refused == 3 ? 0 : 1);
    }
    ChildOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls without blocking, so a child stuck at a prompt costs at most about 30 seconds. The
    // steady clock is not affected by changes to the system time.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &outcome.status, WNOHANG) == pid) {
            outcome.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!outcome.finished) {
        kill(pid, SIGKILL);
        // After the kill a blocking wait is fine, and it reaps the child so that no zombie
        // remains.
        waitpid(pid, &outcome.status, 0);
    }
    if (master >= 0) {
        // Without this, reading an idle terminal could block. Now the loop ends when nothing is
        // left or when the read fails.
        fcntl(master, F_SETFL, O_NONBLOCK);
        char buf[512];
        ssize_t n = 0;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            outcome.terminal_output.append(buf, static_cast<std::size_t>(n));
        }
        close(master);
    }
    return outcome;
}

TEST_F(KeyReaders, AnEncryptedKeyFailsAtOnceWithoutPrompting) {
    const std::string pkcs1 = dir->file("prompt_pkcs1.pem");
    const std::string pkcs8 = dir->file("prompt_pkcs8.pem");
    // The two files cover the two encrypted forms, the older PKCS#1 one with its header and
    // PKCS#8.
    spit(pkcs1, encode_key(reference->get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", true));
    spit(pkcs8, encode_key(reference->get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", true));
    for (const bool with_terminal : {false, true}) {
        SCOPED_TRACE(with_terminal ? "on a terminal" : "with standard input closed and no terminal");
        const ChildOutcome outcome = read_encrypted_key_in_child(pkcs1, pkcs8, with_terminal);
        // This has to hold before the status is examined, because a killed child's status says
        // nothing about the readers.
        ASSERT_TRUE(outcome.finished) << "the reader waited for a passphrase";
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
        // A prompt would show up here even if the child went on to finish; in the run without a
        // terminal the text is empty anyway.
        EXPECT_EQ(outcome.terminal_output, "");
    }
}

}  // namespace
