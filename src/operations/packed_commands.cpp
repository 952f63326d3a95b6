// pack and unpack: a ledger encrypted for one recipient, and decrypted, validated and extracted.
#include "operations/packed_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "crypto/eax.hpp"
#include "crypto/keys.hpp"
#include "crypto/signing.hpp"
#include "formats/cell_pass.hpp"
#include "formats/chain.hpp"
#include "formats/chain_walk.hpp"
#include "formats/checkpoint.hpp"
#include "formats/ledger_reader.hpp"
#include "formats/packed_file.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <span>
#include <stdexcept>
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


// The ledger step of unpack, in one read of the ledger: judges it as validate_ledger does and,
// when it finds no error, writes its last snapshot as extract_csv does.
Report validate_then_extract(const Project& project, const std::string& skf, const std::string& checkpoint_key,
                             const TrustStore& store, const CellWork& work) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    ChainCheck chain(project.ledger, watched_block(checkpoint));
    LastText snapshot(k_csv_name);
    BothEvents both(chain, snapshot);
    read_ledger(project.ledger, both);
    ChainState state = chain.state();
    const ChainState kept = state;
    Report report = judge_ledger(std::move(state), checkpoint, project);
    judge_and_keep_trust(store, project, kept, checkpoint, report);
    if (report.errors == 0) {
        std::string unused;
        write_decrypted_snapshot(skf, snapshot.require(project.ledger),
                                 "the last snapshot in '" + project.ledger + "'", project.csv, unused, work);
    }
    return report;
}

// The chain of the ledger that unpack would replace: nullopt when there is none, it is not a
// regular file, does not read as a ledger, or holds no block.
std::optional<ChainState> local_chain(const std::string& ledger_path) {
    struct stat st {};
    if (stat(ledger_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    try {
        ChainCheck chain(ledger_path, 0, false);
        read_ledger(ledger_path, chain);
        ChainState state = chain.state(true);
        if (state.blocks == 0) {
            return std::nullopt;
        }
        return state;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Copies the unpacked ledger `from` to `to`, replaced atomically, a piece at a time.
void copy_unpacked(const std::string& from, const std::string& to) {
    FileDescriptor input = FileDescriptor::open(from, O_RDONLY, "read", "unpacked ledger");
    AtomicFile output(to, FileAccess::ordinary, "unpacked ledger");
    std::string piece(k_decrypt_piece_bytes, '\0');
    for (std::size_t n = input.read_some(piece.data(), piece.size()); n != 0;
         n = input.read_some(piece.data(), piece.size())) {
        output.write(std::string_view(piece.data(), n));
    }
    output.commit();
}

// unpack over a ledger that holds blocks: the unpacked ledger, finished in `ledger` but not yet in
// place, replaces it only when it validates and holds the `local` chain as its first blocks;
// otherwise it is written beside it, and the local one stays.
Report replace_local_chain(const Project& project, AtomicFile& ledger, const ChainState& local, const std::string& skf,
                           const std::string& checkpoint_key, const CellWork& work) {
    const std::string& unpacked = ledger.temp_path();
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    ChainCheck chain(project.ledger, watched_block(checkpoint));
    ChainCheck prefix(project.ledger, local.blocks, false);
    LastText snapshot(k_csv_name);
    BothEvents chains(chain, prefix);
    BothEvents all(chains, snapshot);
    read_ledger(unpacked, all);
    Report report = judge_ledger(chain.state(), checkpoint, project);
    const ChainState held = prefix.state(true);
    const bool extends = held.blocks >= local.blocks && held.watched_hash == local.last_hash;
    if (report.errors == 0 && extends) {
        ledger.rename_into_place();
        std::string unused;
        write_decrypted_snapshot(skf, snapshot.require(project.ledger), "the last snapshot in '" + project.ledger + "'",
                                 project.csv, unused, work);
        return report;
    }
    const std::string beside = project.ledger + std::string(k_unpacked_suffix);
    copy_unpacked(unpacked, beside);
    if (report.errors != 0) {
        report.notices.push_back("kept '" + project.ledger + "': the unpacked ledger has errors; it was written to '" +
                                 beside + "'");
        return report;
    }
    fail("kept '" + project.ledger + "': the unpacked chain of " + std::to_string(held.blocks) +
         " blocks does not begin with its " + std::to_string(local.blocks) + " blocks; it was written to '" + beside +
         "'");
}

}  // namespace

void pack_ledger(const Project& project, const std::string& pkf, const Warn& warn) {
    const std::string& ledger_path = project.ledger;
    const std::string& packed_path = project.packed;

    LedgerPieces ledger(ledger_path);
    const PkeyPtr key = read_rsa_key(pkf);
    const std::size_t k = modulus_bytes(key.get());
    if (k < k_min_wrapping_modulus_bytes) {
        fail("the key in '" + pkf + "' is too short to wrap a session key: its modulus has " + std::to_string(k) +
             " bytes, at least " + std::to_string(k_min_wrapping_modulus_bytes) + " are needed");
    }
    check_encryption_key(key.get(), pkf, warn);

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
    std::string header(packed_header_bytes(k), '\0');
    wrap_session_key(key.get(), session_key, std::span<char>(header.data(), k));
    std::memcpy(header.data() + packed_nonce_offset(k), nonce.data(), nonce.size());
    AtomicFile packed(packed_path, FileAccess::ordinary, "packed ledger");
    packed.write(header);
    EaxStream eax(session_key, nonce, {});
    for (std::span<char> piece = ledger.next(); !piece.empty(); piece = ledger.next()) {
        const std::string_view text(piece.data(), piece.size());
        eax.encrypt(text, piece.data());
        packed.write(text);
    }
    const EaxTag tag = eax.tag();
    packed.write_at(packed_tag_offset(k), std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
    packed.commit();
}

Report unpack_chain(const Project& project, const std::string& skf, const std::string& checkpoint_key,
                    const TrustStore& store, const CellWork& work) {
    const std::string& ledger_path = project.ledger;
    const std::string& packed_path = project.packed;
    const std::string& csv_path = project.csv;

    // A working CSV that cannot be written safely stops the run before the ledger is touched.
    (void)resolve_output_path(csv_path, "CSV file");
    const PkeyPtr key = read_rsa_key(skf);
    const std::size_t k = modulus_bytes(key.get());
    FileDescriptor file = FileDescriptor::open(packed_path, O_RDONLY, "read", "packed ledger");
    // A trusted key that cannot check the checkpoint fails the run before anything is written.
    if (has_checkpoint(project)) {
        read_signing_public_key(checkpoint_key);
    }
    if (!holds_private_key(key.get())) {
        fail("key file '" + skf + "' holds no private key");
    }
    // The header comes first and the session key is unwrapped from it before the rest is read,
    // so that a file not packed for this key costs no memory however large it is.
    const std::size_t header = packed_header_bytes(k);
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
    const std::string_view nonce = std::string_view(head).substr(packed_nonce_offset(k), k_pack_nonce_bytes);
    const std::string_view tag = std::string_view(head).substr(packed_tag_offset(k), k_eax_tag_bytes);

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

    // Nothing is written unless the tag over the whole file verifies: a first pass only computes it.
    // The second decrypts into the ledger's temporary and checks the tag again over what it read,
    // so a file changed between the passes releases nothing either. Memory stays one piece.
    std::string piece(k_decrypt_piece_bytes, '\0');
    const WipeOnExit wipe_piece{piece};
    const auto read_ciphertext = [&](const std::function<void(std::string_view)>& take) {
        if (lseek(file.get(), static_cast<off_t>(header), SEEK_SET) < 0) {
            fail_errno("read packed ledger", packed_path, errno);
        }
        for (std::size_t n = file.read_some(piece.data(), piece.size()); n != 0;
             n = file.read_some(piece.data(), piece.size())) {
            take(std::string_view(piece.data(), n));
        }
    };
    const std::string altered = "packed ledger '" + packed_path + "' fails authentication: it was altered or damaged";
    {
        EaxStream eax(session_key, nonce, {});
        read_ciphertext([&eax](std::string_view ciphertext) { eax.authenticate(ciphertext); });
        if (!eax.verify(tag)) {
            fail(altered);
        }
    }
    // A local chain that the unpacked one might not extend is looked at before the ledger is touched.
    const std::optional<ChainState> local = local_chain(ledger_path);
    {
        AtomicFile ledger(ledger_path, FileAccess::ordinary, "ledger");
        EaxStream eax(session_key, nonce, {});
        read_ciphertext([&](std::string_view ciphertext) {
            eax.authenticate(ciphertext);
            eax.decrypt(ciphertext, piece.data());
            ledger.write(std::string_view(piece.data(), ciphertext.size()));
        });
        if (!eax.verify(tag)) {
            fail(altered);
        }
        if (local && !ledger.temp_path().empty()) {
            ledger.finish();
            wipe(unwrapped);
            return replace_local_chain(project, ledger, *local, skf, checkpoint_key, work);
        }
        ledger.commit();
    }
    wipe(unwrapped);

    return validate_then_extract(project, skf, checkpoint_key, store, work);
}

}  // namespace qf
