#pragma once
// Whole-file reads and atomic file replacement. Every file the tool writes goes through
// AtomicFile: a temporary beside the target, written, flushed to disk and renamed over it,
// so a reader sees either the complete old file or the complete new one.

#include <string>
#include <string_view>

namespace qf {

// Makes `s` hold `size` zero bytes. A large buffer is first advised to use huge pages, which spares
// the kernel hundreds of thousands of page faults when a ledger of hundreds of megabytes is read or built.
void resize_large(std::string& s, std::size_t size);

// Reads the whole file as raw bytes. `what` names the file in diagnostics ("ledger", "private key").
std::string read_file(const std::string& path, std::string_view what);

// Access of a replaced file: `ordinary` keeps the bits of the file it replaces, or 0666 less
// the umask for a new file; `owner_only` is 0600 from the temporary's creation on.
enum class FileAccess { ordinary, owner_only };

// A file being replaced. Writes go to a temporary ".<name>.XXXXXX" in the target's directory;
// commit() puts it in place. Destroying an uncommitted AtomicFile removes the temporary.
// When the target is a symbolic link, the file it points to is replaced.
struct AtomicFile {
    AtomicFile(const std::string& path, FileAccess access, std::string_view what);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes; buffered, so many small writes are cheap.
    void write(std::string_view bytes);
    // Overwrites bytes already written, from `offset` on, without moving where write() appends.
    void write_at(std::size_t offset, std::string_view bytes);
    // Flushes, syncs and closes the temporary; the target is not touched yet.
    void finish();
    // Renames the finished temporary over the target and syncs the directory.
    void rename_into_place();
    // finish() then rename_into_place().
    void commit();

    std::string path;    // the name as given, for diagnostics
    std::string target;  // the file actually replaced (symbolic links resolved)
    std::string temp;    // the temporary's name
    std::string what;
    std::string buffer;
    int fd = -1;
    std::size_t written = 0;         // bytes appended so far
    std::size_t handed_to_disk = 0;  // of which writeback has been started
    bool finished = false;
    bool committed = false;

private:
    void flush_buffer();
    // Writes all of `bytes` to the temporary, past the buffer.
    void write_through(std::string_view bytes);
};

// Replaces `path` with `bytes` in one go through an AtomicFile.
void write_file_atomic(const std::string& path, std::string_view bytes, FileAccess access, std::string_view what);

}  // namespace qf
