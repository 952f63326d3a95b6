#pragma once
// Whole-file reads and atomic file replacement. Every file the tool writes goes through
// AtomicFile: a temporary beside the target, written, flushed to disk and renamed over it,
// so a reader sees either the complete old file or the complete new one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qf {

// An open file descriptor, closed when it goes out of scope. Reads and writes retry on EINTR and
// fail naming the file: `name` as given to open(), and `what` ("ledger", "CSV file").
class FileDescriptor {
public:
    FileDescriptor() = default;
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // Opens `path` with `flags` (O_CLOEXEC is added); fails "cannot <action> <what> '<path>'".
    static FileDescriptor open(const std::string& path, int flags, std::string_view action, std::string_view what,
                               mode_t mode = 0);
    // Takes over `fd`, already open; `name` and `what` name it in diagnostics.
    static FileDescriptor adopt(int fd, const std::string& name, std::string_view what);

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

    // Reads at most `size` bytes into `data`; returns 0 only at the end of the file.
    std::size_t read_some(char* data, std::size_t size);
    // The same from `offset`, without moving the file's offset: safe beside a thread that writes.
    std::size_t read_some_at(char* data, std::size_t size, std::uint64_t offset);
    // Writes all of `bytes` at the current offset, or at `offset` when one is given.
    void write_all(std::string_view bytes);
    void write_all_at(std::string_view bytes, std::size_t offset);
    // Closes now and reports a failure (for writes, the last chance to see one).
    void close_checked();
    // Gives the descriptor up without closing it.
    int release();

private:
    int fd_ = -1;
    std::string name_;
    std::string what_;
};

// The directory part of `path`: "." when it has none, "/" for a file in the root.
std::string directory_of(const std::string& path);

// Makes `s` hold `size` zero bytes. A large buffer is first advised to use huge pages, which spares
// the kernel hundreds of thousands of page faults when a ledger of hundreds of megabytes is read or built.
void resize_large(std::string& s, std::size_t size);

// Reads the whole file as raw bytes. `what` names the file in diagnostics ("ledger", "private key").
std::string read_file(const std::string& path, std::string_view what);

// Access of a replaced file: `ordinary` keeps the bits of the file it replaces when the caller
// owns that file, else 0666 less the umask; `owner_only` is 0600; `published` is 0644 whatever the
// umask or the file replaced (a trusted public key that others read). Whatever the access, the
// temporary is 0600 from its creation until finish().
enum class FileAccess { ordinary, owner_only, published };

// A file being replaced. Writes go to a temporary ".<name>.XXXXXX" in the target's directory;
// commit() puts it in place. Destroying an uncommitted AtomicFile removes the temporary. The
// buffer of an owner_only file is wiped when the AtomicFile goes, since it held the secret.
// A symbolic link is followed only where the kernel's rule for shared directories would follow
// it (in a sticky world-writable directory, a link of the caller or of the directory's owner);
// otherwise construction fails and nothing is touched. An existing target that is neither a
// regular file nor a directory (a FIFO, a device, /dev/stdout) is written in place, not replaced:
// the whole output is held and written at finish(), and that write is not atomic. A replaced
// file keeps at most the permission bits (0777) of the file before it, and only of one the caller owns.
struct AtomicFile {
    AtomicFile(const std::string& path, FileAccess access, std::string_view what);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes; buffered, so many small writes are cheap.
    void write(std::string_view bytes);
    // Overwrites bytes already written, from `offset` on, without moving where write() appends.
    void write_at(std::size_t offset, std::string_view bytes);
    // Hands what is buffered to the file: readers of the temporary see every byte written so far.
    void flush();
    // flush(), then waits until the temporary's bytes are on disk; finish() then has little left to do.
    void sync();
    // A descriptor of its own for reading the temporary back while it is written. Fails for a file
    // written in place, which has no temporary.
    FileDescriptor read_back() const;
    // Flushes, syncs and closes the temporary; the target is not touched yet.
    void finish();
    // Renames the finished temporary over the target and syncs the directory.
    void rename_into_place();
    // The same rename, leaving the directory to be synced by the caller.
    void rename_unsynced();
    // finish() then rename_into_place().
    void commit();

    // Makes an ordinary file owner-only (0600) from here on, its buffer wiped: it holds a secret.
    void make_private();
    // The permission bits of the file replaced when make_private() narrowed them, else nullopt.
    std::optional<mode_t> narrowed_from() const;

    // The temporary's name; empty for a file written in place.
    const std::string& temp_path() const { return temp_; }
    // The file replaced, its symbolic links followed.
    const std::string& target_path() const { return target_; }

private:
    void flush_buffer();
    // Writes all of `bytes` to the temporary, past the buffer.
    void write_through(std::string_view bytes);

    std::string path_;    // the name as given, for diagnostics
    std::string target_;  // the file actually replaced (symbolic links resolved)
    std::string temp_;
    std::string what_;
    std::string buffer_;  // wiped on destruction when the file is owner-only
    FileDescriptor fd_;
    std::size_t written_ = 0;         // bytes appended so far
    std::size_t handed_to_disk_ = 0;  // of which writeback has been started
    std::optional<mode_t> replaced_mode_;  // of the regular file replaced, if there was one
    mode_t mode_ = 0600;                   // given to the temporary by finish()
    bool secret_ = false;
    bool in_place_ = false;  // a special file, written directly
    bool finished_ = false;
    bool committed_ = false;
};

// Renames two finished files into place one right after the other, then syncs their directories.
void rename_pair_into_place(AtomicFile& first, AtomicFile& second);

// The file an AtomicFile for `path` would write: `path` with its symbolic links followed under
// the same rule. Fails as AtomicFile does on a link that the rule does not follow.
std::string resolve_output_path(const std::string& path, std::string_view what);

// Replaces a key pair's two files together: both are written and flushed in full before either is
// renamed into place, so a failure leaves the old pair; the private one is owner-only from its
// creation, the public one written with `public_access`.
void write_key_pair_files(const std::string& public_path, std::string_view public_bytes, std::string_view public_what,
                          const std::string& private_path, std::string_view private_bytes,
                          std::string_view private_what, FileAccess public_access = FileAccess::ordinary);

// Replaces `path` with `bytes` in one go through an AtomicFile.
void write_file_atomic(const std::string& path, std::string_view bytes, FileAccess access, std::string_view what);

}  // namespace qf
