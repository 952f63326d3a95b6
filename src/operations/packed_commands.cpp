// pack and unpack: a ledger encrypted for one recipient, and decrypted, validated and extracted.
#include "operations/packed_commands.hpp"

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/ossl.hpp"
#include "common/write_mark.hpp"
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
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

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


// What the pass over the unpacked ledger found, read beside its decryption.
struct UnpackedChain {
    explicit UnpackedChain(const std::string& ledger) : chain(ledger), both(chain, snapshot) {}
    ChainCheck chain;
    LastText snapshot{k_csv_name};
    BothEvents both;
    std::exception_ptr failure;  // the pass's own, reported only once the tag verifies
    std::atomic<bool> failed{false};

    // Keeps the exception being handled as the pass's failure.
    void hold() {
        failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
    }

    // The chain, the block asked for by `watch` (0: none) included; fails as read_chain does.
    ChainState state(std::size_t watch) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        ChainState found = chain.state();
        if (watch != 0 && watch <= found.stored_hashes.size()) {
            found.watched_hash = found.stored_hashes[watch - 1];
        }
        return found;
    }
};

// Reads the unpacked ledger back from its temporary as `mark` says it grows, straight into the
// parser's buffer; stops at the first failure, which is held for after the tag has verified.
void read_unpacked(FileDescriptor& text, WriteMark& mark, UnpackedChain& out) {
    try {
        LedgerFeed feed(out.chain.filename, out.both);
        std::uint64_t read = 0;
        for (std::optional<std::uint64_t> end = mark.wait_past(read); end; end = mark.wait_past(read)) {
            const std::span<char> space = feed.buffer(static_cast<std::size_t>(*end - read));
            const std::size_t n = text.read_some_at(space.data(), space.size(), read);
            if (n == 0) {
                fail("the unpacked ledger's temporary for '" + text.name() + "' ended before the bytes written to it");
            }
            read += n;
            feed.parse_buffer(n);
        }
        if (!mark.abandoned()) {
            feed.finish();
        }
    } catch (...) {
        out.hold();
    }
}

// The reading thread of a pass: the mark is closed and the thread joined however the pass ends.
struct UnpackedReader {
    UnpackedReader(FileDescriptor text, UnpackedChain& out)
        : file(std::move(text)), thread([this, &out] { read_unpacked(file, mark, out); }) {}
    ~UnpackedReader() {
        mark.abandon();
        join();
    }
    UnpackedReader(const UnpackedReader&) = delete;
    UnpackedReader& operator=(const UnpackedReader&) = delete;
    void join() {
        mark.close();
        if (thread.joinable()) {
            thread.join();
        }
    }
    FileDescriptor file;
    WriteMark mark;
    std::thread thread;
};

// Reads up to `size` bytes of `file` into `data`, fewer only at its end; returns how many.
std::size_t read_up_to(FileDescriptor& file, char* data, std::size_t size) {
    std::size_t got = 0;
    for (std::size_t n = 1; got < size && n != 0; got += n) {
        n = file.read_some(data + got, size - got);
    }
    return got;
}

// Reads the next `size` bytes of `file` into `buffer` and tells whether they equal `bytes`.
bool next_bytes_equal(FileDescriptor& file, std::string& buffer, std::string_view bytes) {
    const std::size_t got = read_up_to(file, buffer.data(), bytes.size());
    return got == bytes.size() && std::memcmp(buffer.data(), bytes.data(), got) == 0;
}

// The ledger step of unpack over a ledger already in place: judges it as validate_ledger does and,
// when it finds no error, writes its last snapshot as extract_csv does.
Report validate_then_extract(const Project& project, const std::string& skf, const std::string& checkpoint_key,
                             const TrustStore& store, const CellWork& work, UnpackedChain& unpacked) {
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    ChainState state = unpacked.state(watched_block(checkpoint));
    const ChainState kept = state;
    Report report = judge_ledger(std::move(state), checkpoint, project);
    judge_and_keep_trust(store, project, kept, checkpoint, report);
    if (report.errors == 0) {
        std::string unused;
        write_decrypted_snapshot(skf, unpacked.snapshot.require(project.ledger),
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
                           const std::string& checkpoint_key, const CellWork& work, UnpackedChain& unpacked) {
    const std::string& unpacked_path = ledger.temp_path();
    const std::optional<CheckpointReading> checkpoint = read_checkpoint(project, checkpoint_key);
    if (unpacked.failure) {
        // Read again from the file, so that the diagnostic names it.
        ChainCheck again(project.ledger);
        read_ledger(unpacked_path, again);
    }
    ChainState state = unpacked.state(watched_block(checkpoint));
    const std::size_t held_blocks = state.blocks;
    const bool extends = held_blocks >= local.blocks && state.stored_hashes[local.blocks - 1] == local.last_hash;
    Report report = judge_ledger(std::move(state), checkpoint, project);
    if (report.errors == 0 && extends) {
        ledger.rename_into_place();
        std::string unused;
        write_decrypted_snapshot(skf, unpacked.snapshot.require(project.ledger),
                                 "the last snapshot in '" + project.ledger + "'", project.csv, unused, work);
        return report;
    }
    const std::string beside = project.ledger + std::string(k_unpacked_suffix);
    copy_unpacked(unpacked_path, beside);
    if (report.errors != 0) {
        report.notices.push_back("kept '" + project.ledger + "': the unpacked ledger has errors; it was written to '" +
                                 beside + "'");
        return report;
    }
    fail("kept '" + project.ledger + "': the unpacked chain of " + std::to_string(held_blocks) +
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
    const std::size_t got = read_up_to(file, head.data(), header);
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

    // One pass authenticates the ciphertext, decrypts it into the ledger's temporary (owner-only
    // until it is finished) and hands the text to a second thread that reads the chain. Nothing is
    // put in place, and no failure but that of authentication is reported, before the tag verifies.
    const std::string altered = "packed ledger '" + packed_path + "' fails authentication: it was altered or damaged";
    const auto seek_ciphertext = [&] {
        if (lseek(file.get(), static_cast<off_t>(header), SEEK_SET) < 0) {
            fail_errno("read packed ledger", packed_path, errno);
        }
    };
    // Authenticates the rest without decrypting it.
    const auto authentic = [&] {
        seek_ciphertext();
        std::string piece(k_decrypt_piece_bytes, '\0');
        EaxStream eax(session_key, nonce, {});
        for (std::size_t n = file.read_some(piece.data(), piece.size()); n != 0;
             n = file.read_some(piece.data(), piece.size())) {
            eax.authenticate(std::string_view(piece.data(), n));
        }
        return eax.verify(tag);
    };

    // The ledger in place is read beside the pass unless it has the unpacked ledger's length: it is
    // then most likely the same, which the pass checks byte by byte.
    struct stat in_place {};
    struct stat packed_stat {};
    const bool local_regular = stat(ledger_path.c_str(), &in_place) == 0 && S_ISREG(in_place.st_mode);
    std::optional<FileDescriptor> same_length;
    if (local_regular && fstat(file.get(), &packed_stat) == 0 && packed_stat.st_size >= static_cast<off_t>(header) &&
        in_place.st_size == packed_stat.st_size - static_cast<off_t>(header)) {
        const int fd = ::open(ledger_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            same_length.emplace(FileDescriptor::adopt(fd, ledger_path, "ledger"));
        }
    }
    std::future<std::optional<ChainState>> local_read;
    if (local_regular && !same_length) {
        local_read = std::async(std::launch::async, local_chain, ledger_path);
    }

    std::optional<AtomicFile> ledger;
    try {
        ledger.emplace(ledger_path, FileAccess::ordinary, "ledger");
    } catch (const std::runtime_error&) {
        if (!authentic()) {
            fail(altered);
        }
        throw;
    }
    UnpackedChain unpacked(ledger_path);
    bool identical = same_length.has_value();
    bool written_whole = true;
    {
        // The chain is read back from the temporary on a second thread, which may lag as far
        // behind as it needs to: decryption never waits for it. A ledger written in place (a FIFO)
        // has no temporary and is read on this thread.
        std::optional<UnpackedReader> reader;
        std::optional<LedgerFeed> here;
        if (ledger->temp_path().empty()) {
            try {
                here.emplace(unpacked.chain.filename, unpacked.both);
            } catch (...) {
                unpacked.hold();
            }
        } else {
            reader.emplace(ledger->read_back(), unpacked);
        }
        std::string piece(k_decrypt_piece_bytes, '\0');
        const WipeOnExit wipe_piece{piece};
        std::string compared(identical ? k_decrypt_piece_bytes : 0, '\0');
        std::uint64_t written = 0;
        EaxStream eax(session_key, nonce, {});
        seek_ciphertext();
        for (std::size_t n = file.read_some(piece.data(), piece.size()); n != 0;
             n = file.read_some(piece.data(), piece.size())) {
            const std::string_view ciphertext(piece.data(), n);
            eax.authenticate(ciphertext);
            // Text that does not read as a ledger is most likely forged: the rest is only
            // authenticated, and written in a second pass should the tag verify all the same.
            if (written_whole && unpacked.failed.load(std::memory_order_relaxed)) {
                written_whole = false;
            }
            if (!written_whole) {
                continue;
            }
            eax.decrypt(ciphertext, piece.data());
            const std::string_view text(piece.data(), n);
            ledger->write(text);
            identical = identical && next_bytes_equal(*same_length, compared, text);
            written += n;
            if (reader) {
                ledger->flush();
                reader->mark.advance(written);
            } else if (!unpacked.failure) {
                try {
                    here->feed(text);
                } catch (...) {
                    unpacked.hold();
                }
            }
        }
        if (!eax.verify(tag)) {
            fail(altered);
        }
        if (reader) {
            reader->mark.close();
            // The temporary goes to disk while the chain's thread reads its last bytes.
            if (written_whole) {
                ledger->sync();
            }
            reader->join();
        } else if (!unpacked.failure) {
            try {
                here->finish();
            } catch (...) {
                unpacked.hold();
            }
        }
        identical = identical && written_whole && same_length->read_some(compared.data(), 1) == 0;
    }
    if (!written_whole) {
        ledger.reset();
        ledger.emplace(ledger_path, FileAccess::ordinary, "ledger");
        seek_ciphertext();
        std::string piece(k_decrypt_piece_bytes, '\0');
        const WipeOnExit wipe_piece{piece};
        EaxStream eax(session_key, nonce, {});
        for (std::size_t n = file.read_some(piece.data(), piece.size()); n != 0;
             n = file.read_some(piece.data(), piece.size())) {
            const std::string_view ciphertext(piece.data(), n);
            eax.authenticate(ciphertext);
            eax.decrypt(ciphertext, piece.data());
            ledger->write(std::string_view(piece.data(), n));
        }
        if (!eax.verify(tag)) {
            fail(altered);
        }
    }
    same_length.reset();

    // The chain of the ledger in place, which the unpacked one must extend to replace it.
    std::optional<ChainState> local;
    if (identical) {
        if (!unpacked.failure && unpacked.chain.position != 0) {
            local.emplace();
            local->blocks = unpacked.chain.position;
            local->last_hash = unpacked.chain.last_stored_hash;
        }
    } else if (local_read.valid()) {
        local = local_read.get();
    } else if (local_regular) {
        local = local_chain(ledger_path);
    }
    if (local && !ledger->temp_path().empty()) {
        ledger->finish();
        wipe(unwrapped);
        return replace_local_chain(project, *ledger, *local, skf, checkpoint_key, work, unpacked);
    }
    ledger->commit();
    wipe(unwrapped);
    return validate_then_extract(project, skf, checkpoint_key, store, work, unpacked);
}

}  // namespace qf
