#include "operations/packed_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/text.hpp"
#include "crypto/eax.hpp"
#include "crypto/keys.hpp"
#include "crypto/signing.hpp"
#include "operations/checkpoint_commands.hpp"
#include "common/ossl.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <new>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace qf {
namespace {

// unpack decrypts into the ledger's temporary through a buffer of this size.
constexpr std::size_t k_decrypt_piece_bytes = std::size_t{1} << 20;

// The private exponent is a secret: its copy is cleared when freed.
using SecretBignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// A context for RSAES-OAEP with SHA-1, MGF1 with SHA-1 and the empty label, set up to encrypt or decrypt.
PkeyCtxPtr oaep_sha1_context(EVP_PKEY* key, bool encrypting, std::string_view step) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || (encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) {
        throw_openssl(step);
    }
    // The label stays empty: OpenSSL uses none unless one is set.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) {
        throw_openssl(step);
    }
    return ctx;
}

// Wraps the session key under `key` with RSAES-OAEP into exactly k bytes at `out`.
void wrap_session_key(EVP_PKEY* key, std::string_view session_key, std::span<char> out) {
    constexpr std::string_view step = "RSA-OAEP wrap of the session key";
    const PkeyCtxPtr ctx = oaep_sha1_context(key, true, step);
    std::size_t written = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, bytes_of(session_key),
                         session_key.size()) != 1) {
        throw_openssl(step);
    }
    if (written != out.size()) {
        fail(std::string(step) + " failed: the result is not as long as the modulus");
    }
}

bool holds_private_key(const EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    const bool found = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &raw) == 1;
    SecretBignumPtr d(raw, BN_clear_free);
    clear_openssl_errors();
    return found && d && !BN_is_zero(d.get());
}

// Unwraps the session key into `out` (k bytes) and returns its length.
std::size_t unwrap_session_key(EVP_PKEY* key, std::string_view wrapped, std::span<unsigned char> out,
                               const std::string& packed_path, const std::string& skf) {
    constexpr std::string_view step = "RSA-OAEP unwrap of the session key";
    const PkeyCtxPtr ctx = oaep_sha1_context(key, false, step);
    std::size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, bytes_of(wrapped), wrapped.size()) != 1) {
        clear_openssl_errors();
        fail("cannot unwrap the session key of '" + packed_path + "' with the key in '" + skf +
             "': the file was packed for another key, or it is damaged");
    }
    return length;
}

// The ledger as pack reads it: in pieces of at most 512 KiB, each checked to be UTF-8 and with
// its line ends made LF, so that the file is never held whole. A character, or a CR LF pair, is
// never split between two pieces. Each piece lives in a buffer of the reader's own, which the
// caller may overwrite, until the next call.
class LedgerPieces {
public:
    explicit LedgerPieces(const std::string& ledger_path)
        : path_(ledger_path), file_(FileDescriptor::open(ledger_path, O_RDONLY, "read", "ledger")) {
        // A ledger smaller than a piece gets a buffer of its own size, so that no more memory is
        // faulted in and wiped than it needs; one byte more lets the first piece see the end.
        struct stat st {};
        piece_bytes_ = fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode)
                           ? std::clamp(static_cast<std::size_t>(st.st_size) + 1, k_min_piece_bytes, k_piece_bytes)
                           : k_piece_bytes;
        buffer_.resize(piece_bytes_);
    }
    ~LedgerPieces() { wipe(buffer_); }
    LedgerPieces(const LedgerPieces&) = delete;
    LedgerPieces& operator=(const LedgerPieces&) = delete;

    // The next piece, or an empty span at the end of the file.
    std::span<char> next() {
        std::memmove(buffer_.data(), buffer_.data() + carry_from_, carried_);
        std::size_t filled = carried_;
        bool end = false;
        while (filled < piece_bytes_ && !end) {
            const std::size_t n = file_.read_some(buffer_.data() + filled, piece_bytes_ - filled);
            end = n == 0;
            filled += n;
        }
        const std::size_t keep = end ? 0 : unfinished_tail(std::string_view(buffer_.data(), filled));
        const std::size_t length = filled - keep;
        carry_from_ = length;
        carried_ = keep;

        // One pass finds a fault, or else where the piece ends, and whether it holds a CR.
        const Utf8Scan scan = scan_utf8(std::string_view(buffer_.data(), length));
        const TextPosition at = advanced({scan.lines + 1, scan.column + 1});
        if (scan.invalid != std::string_view::npos) {
            fail("ledger '" + path_ + "' is not valid UTF-8 (line " + std::to_string(at.line) + ", column " +
                 std::to_string(at.column) + ")");
        }
        line_ = at.line;
        column_ = at.column;
        const std::size_t size = scan.carriage_return ? normalise_line_ends_in_place(buffer_.data(), length) : length;
        return {buffer_.data(), size};
    }

private:
    // Small enough that the read, the scan, AES-CTR, CMAC and the write of a piece find it in the
    // processor's cache; 1 MiB pieces cost more system time.
    static constexpr std::size_t k_piece_bytes = std::size_t{1} << 19;
    static constexpr std::size_t k_min_piece_bytes = std::size_t{1} << 12;

    // How many bytes at the end of `bytes` must wait for the next piece: a CR that may begin a
    // CR LF pair, or the start of a UTF-8 sequence whose last bytes are still to come.
    static std::size_t unfinished_tail(std::string_view bytes) {
        if (!bytes.empty() && bytes.back() == '\r') {
            return 1;
        }
        for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
            const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((b & 0xC0) == 0x80) {
                continue;  // a continuation byte: look further back for the lead
            }
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return length > back ? back : 0;
        }
        return 0;
    }

    // A position within the current piece, as a position within the whole file.
    TextPosition advanced(TextPosition in_piece) const {
        if (in_piece.line == 1) {
            return {line_, column_ + in_piece.column - 1};
        }
        return {line_ + in_piece.line - 1, in_piece.column};
    }

    const std::string& path_;
    FileDescriptor file_;
    std::size_t piece_bytes_ = k_piece_bytes;
    std::string buffer_;
    std::size_t carry_from_ = 0;
    std::size_t carried_ = 0;
    std::size_t line_ = 1;    // where the current piece starts in the file
    std::size_t column_ = 1;
};

}  // namespace

int pack_ledger(const std::string& project, const std::string& pkf) {
    const std::string ledger_path = project + std::string(k_ledger_suffix);
    const std::string packed_path = project + std::string(k_packed_suffix);

    LedgerPieces ledger(ledger_path);
    const PkeyPtr key = read_rsa_key(pkf);
    const std::size_t k = modulus_bytes(key.get());
    if (k < k_min_wrapping_modulus_bytes) {
        fail("the key in '" + pkf + "' is too short to wrap a session key: its modulus has " + std::to_string(k) +
             " bytes, at least " + std::to_string(k_min_wrapping_modulus_bytes) + " are needed");
    }
    check_encryption_key(key.get(), pkf);

    std::string session_key(k_session_key_bytes, '\0');
    const WipeOnExit wipe_session_key{session_key};
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(session_key.data()), static_cast<int>(session_key.size())) !=
        1) {
        throw_openssl("drawing the session key");
    }
    std::string nonce(k_pack_nonce_bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
        throw_openssl("drawing the nonce");
    }

    // The ledger is encrypted piece by piece as it is read; the tag, known only at the end, then
    // goes into the place its header keeps for it.
    std::string header(k + k_pack_nonce_bytes + k_eax_tag_bytes, '\0');
    wrap_session_key(key.get(), session_key, std::span<char>(header.data(), k));
    std::memcpy(header.data() + k, nonce.data(), nonce.size());
    AtomicFile packed(packed_path, FileAccess::ordinary, "packed ledger");
    packed.write(header);
    EaxStream eax(session_key, nonce, {});
    for (std::span<char> piece = ledger.next(); !piece.empty(); piece = ledger.next()) {
        const std::string_view text(piece.data(), piece.size());
        eax.encrypt(text, piece.data());
        packed.write(text);
    }
    const EaxTag tag = eax.tag();
    packed.write_at(k + k_pack_nonce_bytes, std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
    packed.commit();
    return 0;
}

int unpack_chain(const std::string& project, const std::string& skf, std::vector<BadBlock>* bad, Notices* notices,
                 const std::string& checkpoint_key) {
    const std::string ledger_path = project + std::string(k_ledger_suffix);
    const std::string packed_path = project + std::string(k_packed_suffix);
    const std::string csv_path = project + std::string(k_csv_suffix);

    // A working CSV that cannot be written safely stops the run before the ledger is touched.
    (void)resolve_output_path(csv_path, "CSV file");
    const PkeyPtr key = read_rsa_key(skf);
    const std::size_t k = modulus_bytes(key.get());
    FileDescriptor file = FileDescriptor::open(packed_path, O_RDONLY, "read", "packed ledger");
    // A trusted key that cannot check the checkpoint fails the run before anything is written.
    if (has_checkpoint(ledger_path)) {
        read_signing_public_key(checkpoint_key);
    }
    if (!holds_private_key(key.get())) {
        fail("key file '" + skf + "' holds no private key");
    }
    // The header comes first and the session key is unwrapped from it before the rest is read,
    // so that a file not packed for this key costs no memory however large it is.
    const std::size_t header = k + k_pack_nonce_bytes + k_eax_tag_bytes;
    std::string head(header, '\0');
    std::size_t got = 0;
    for (std::size_t n = 1; got < header && n != 0; got += n) {
        n = file.read_some(head.data() + got, header - got);
    }
    if (got < header) {
        fail("packed ledger '" + packed_path + "' fails authentication: it is " + std::to_string(got) +
             " bytes long, and a file packed for the key in '" + skf + "' has at least " + std::to_string(header));
    }
    const std::string_view wrapped = std::string_view(head).substr(0, k);
    const std::string_view nonce = std::string_view(head).substr(k, k_pack_nonce_bytes);
    const std::string_view tag = std::string_view(head).substr(k + k_pack_nonce_bytes, k_eax_tag_bytes);

    std::string unwrapped(k, '\0');
    const WipeOnExit wipe_unwrapped{unwrapped};
    const std::size_t session_key_bytes =
        unwrap_session_key(key.get(), wrapped, std::span<unsigned char>(reinterpret_cast<unsigned char*>(unwrapped.data()), k),
                           packed_path, skf);
    if (session_key_bytes != 16 && session_key_bytes != 24 && session_key_bytes != 32) {
        fail("packed ledger '" + packed_path + "' holds a session key of " + std::to_string(session_key_bytes) +
             " bytes; an AES key has 16, 24 or 32");
    }
    const std::string_view session_key(unwrapped.data(), session_key_bytes);

    std::string packed;
    try {
        struct stat st {};
        if (fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > header) {
            packed.reserve(static_cast<std::size_t>(st.st_size) - header + 1);
        }
        std::array<char, 1 << 16> chunk;
        for (std::size_t n = file.read_some(chunk.data(), chunk.size()); n != 0;
             n = file.read_some(chunk.data(), chunk.size())) {
            packed.append(chunk.data(), n);
        }
    } catch (const std::bad_alloc&) {
        fail("cannot read packed ledger '" + packed_path + "': out of memory");
    }
    const std::string_view ciphertext(packed);

    // Nothing is written unless the tag over the whole file verifies.
    EaxStream eax(session_key, nonce, {});
    eax.authenticate(ciphertext);
    if (!eax.verify(tag)) {
        fail("packed ledger '" + packed_path + "' fails authentication: it was altered or damaged");
    }
    // The ciphertext verified is the one held in memory, and it is decrypted piece by piece
    // straight into the ledger's temporary.
    {
        AtomicFile ledger(ledger_path, FileAccess::ordinary, "ledger");
        std::string piece;
        const WipeOnExit wipe_piece{piece};
        for (std::size_t done = 0; done < ciphertext.size(); done += piece.size()) {
            piece.resize(std::min(k_decrypt_piece_bytes, ciphertext.size() - done));
            eax.decrypt(ciphertext.substr(done, piece.size()), piece.data());
            ledger.write(piece);
        }
        ledger.commit();
    }
    wipe(unwrapped);
    std::string().swap(packed);

    return validate_then_extract(ledger_path, csv_path, skf, bad, notices, checkpoint_key);
}

}  // namespace qf
