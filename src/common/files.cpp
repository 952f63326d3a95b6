#include "common/files.hpp"

#include "common/error.hpp"
#include "common/huge_pages.hpp"
#include "common/ossl.hpp"

#include <cerrno>
#include <cstdint>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// Where a replacement goes: the file renamed over, or a special file written in place.
struct Destination {
    std::string path;
    bool special = false;
};

// Small enough that filling it once costs few page faults; large enough that writes are few.
constexpr std::size_t k_write_buffer = 1 << 18;
constexpr int k_max_link_hops = 40;
// Written data is handed to the disk in steps of this size while the rest is still being made.
constexpr std::size_t k_writeback_step = std::size_t{8} << 20;

std::string base_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `file` stands in a sticky directory that everyone may write to, belonging neither to
// the caller nor to that directory's owner: such a link or special file may have been planted.
bool is_foreign_in_shared_directory(const std::string& file, uid_t owner) {
    struct stat dir {};
    if (stat(directory_of(file).c_str(), &dir) != 0) {
        return false;  // the write that follows reports the directory's fault
    }
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return shared && owner != geteuid() && owner != dir.st_uid;
}

[[noreturn]] void refuse_planted(const std::string& path, std::string_view what, std::string_view kind,
                                 const std::string& file) {
    fail("cannot write " + std::string(what) + " '" + path + "': '" + file + "' is " + std::string(kind) +
         " that another user owns in the shared directory '" + directory_of(file) + "'");
}

// Finds where a replacement goes. Symbolic links are followed hop by hop, each only when the
// kernel's own rule for shared directories allows it (in a sticky world-writable directory, only a
// link of the caller or of the directory's owner); a dangling link that passes creates the file it
// names. An existing file that is neither regular nor a directory is written in place.
Destination resolve_destination(const std::string& path, std::string_view what) {
    std::string current = path;
    std::string last_link;
    bool special_at_end = false;  // the kernel, following the links, reaches a special file
    for (int hop = 0; hop < k_max_link_hops; ++hop) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            // A link into /proc/self/fd may name a pipe, which no path reaches but the link itself.
            return special_at_end ? Destination{last_link, true} : Destination{current, false};
        }
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
                return {current, false};
            }
            if (is_foreign_in_shared_directory(current, st.st_uid)) {
                refuse_planted(path, what, "a special file", current);
            }
            return {current, true};
        }
        if (is_foreign_in_shared_directory(current, st.st_uid)) {
            refuse_planted(path, what, "a symbolic link", current);
        }
        if (!special_at_end) {
            struct stat through {};
            special_at_end = stat(current.c_str(), &through) == 0 && !S_ISREG(through.st_mode) &&
                             !S_ISDIR(through.st_mode);
        }
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n < 0) {
            fail_errno(std::string("resolve ") + std::string(what), path, errno);
        }
        link.resize(static_cast<std::size_t>(n));
        last_link = current;
        current = (link.starts_with('/') || current.find('/') == std::string::npos)
                      ? link
                      : directory_of(current) + "/" + link;
    }
    fail_errno(std::string("resolve ") + std::string(what), path, ELOOP);
}

// The permission bits of the regular file at `target`, if there is one.
std::optional<mode_t> replaced_mode(const std::string& target, bool& owned) {
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        owned = st.st_uid == geteuid();
        return st.st_mode & 0777;
    }
    return std::nullopt;
}

// Only the permission bits carry over, never setuid, setgid or sticky, and only from a file of
// the caller's: a file of another user's must not lend its readers the new content.
mode_t ordinary_mode(std::optional<mode_t> replaced, bool owned) {
    if (replaced && owned) {
        return *replaced;
    }
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void sync_directory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Some file systems refuse fsync on a directory; the rename itself has happened.
        (void)fsync(fd);
        close(fd);
    }
}

}  // namespace

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), what_(std::move(other.what_)) {
    other.fd_ = -1;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        name_ = std::move(other.name_);
        what_ = std::move(other.what_);
        other.fd_ = -1;
    }
    return *this;
}

FileDescriptor FileDescriptor::open(const std::string& path, int flags, std::string_view action,
                                    std::string_view what, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail_errno(std::string(action) + " " + std::string(what), path, errno);
    }
    return adopt(fd, path, what);
}

FileDescriptor FileDescriptor::adopt(int fd, const std::string& name, std::string_view what) {
    FileDescriptor file;
    file.fd_ = fd;
    file.name_ = name;
    file.what_ = what;
    return file;
}

std::size_t FileDescriptor::read_some(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            fail_errno("read " + what_, name_, errno);
        }
    }
}

std::size_t FileDescriptor::read_some_at(char* data, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            fail_errno("read " + what_, name_, errno);
        }
    }
}

void FileDescriptor::write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("write " + what_, name_, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void FileDescriptor::write_all_at(std::string_view bytes, std::size_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("write " + what_, name_, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void FileDescriptor::close_checked() {
    const int closing = release();
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (closing >= 0 && ::close(closing) != 0 && errno != EINTR) {
        fail_errno("write " + what_, name_, errno);
    }
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void resize_large(std::string& s, std::size_t size) {
    if (size >= k_huge_page_advice_min && s.capacity() < size) {
        s.reserve(size);
        // Only the new, still untouched allocation is advised; advice only.
        advise_huge_pages(s.data(), size);
    }
    s.resize(size);
}

std::string read_file(const std::string& path, std::string_view what) {
    FileDescriptor file = FileDescriptor::open(path, O_RDONLY, "read", what);
    // Reads straight into the result: no intermediate buffer keeps a copy of, say, key text.
    std::string bytes;
    struct stat st {};
    std::size_t capacity = 1 << 16;
    if (fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        capacity = static_cast<std::size_t>(st.st_size) + 1;  // +1 to see the end in one more read
    }
    std::size_t used = 0;
    resize_large(bytes, capacity);
    for (;;) {
        if (used == bytes.size()) {
            resize_large(bytes, bytes.size() * 2);
        }
        const std::size_t n = file.read_some(bytes.data() + used, bytes.size() - used);
        if (n == 0) {
            break;
        }
        used += n;
    }
    bytes.resize(used);
    return bytes;
}

AtomicFile::AtomicFile(const std::string& path, FileAccess access, std::string_view what)
    : path_(path), what_(what), secret_(access == FileAccess::owner_only) {
    const Destination destination = resolve_destination(path, what);
    target_ = destination.path;
    if (destination.special) {
        // A FIFO or a device cannot be replaced: it is opened as it is and written at finish().
        fd_ = FileDescriptor::open(target_, O_WRONLY | O_NOCTTY, "write", what_);
        fd_ = FileDescriptor::adopt(fd_.release(), path_, what_);
        struct stat st {};
        if (fstat(fd_.get(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            fail("cannot write " + what_ + " '" + path_ + "': it was replaced by a regular file while being opened");
        }
        in_place_ = true;
        return;
    }
    // A directory cannot be replaced: found now, before any file of a run is put in place.
    if (struct stat st {}; stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fail_errno("replace " + what_, path_, EISDIR);
    }
    temp_ = directory_of(target_) + "/." + base_name_of(target_) + ".XXXXXX";
    // mkstemp creates the file with mode 0600, so a private key is never readable by others.
    const int fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) {
        fail_errno("create " + what_, path_, errno);
    }
    fd_ = FileDescriptor::adopt(fd, path_, what_);
    // The temporary stays owner-only until finish(), which gives it its final mode: the content may
    // yet turn out to need to stay private.
    bool owned = false;
    replaced_mode_ = replaced_mode(target_, owned);
    mode_ = secret_ ? 0600 : access == FileAccess::published ? 0644 : ordinary_mode(replaced_mode_, owned);
}

AtomicFile::~AtomicFile() {
    if (secret_) {
        wipe(buffer_);
    }
    fd_ = FileDescriptor();
    if (!committed_ && !in_place_) {
        // The replacement never completed: remove the temporary, the old file stays as it was.
        unlink(temp_.c_str());
    }
}

void AtomicFile::write_through(std::string_view bytes) {
    fd_.write_all(bytes);
    written_ += bytes.size();
    if (written_ - handed_to_disk_ >= k_writeback_step) {
        // Starts writing back what is there without waiting for it, so that the disk works while
        // the rest is made and the final fsync has little left to wait for. Advice only: where the
        // file system does not take it, fsync alone does the work.
        (void)sync_file_range(fd_.get(), static_cast<off_t>(handed_to_disk_),
                              static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
    }
}

void AtomicFile::flush_buffer() {
    write_through(buffer_);
    buffer_.clear();
}

void AtomicFile::write(std::string_view bytes) {
    if (in_place_) {
        // Held until finish(): a run that fails writes nothing into a special file.
        buffer_.append(bytes);
        return;
    }
    if (buffer_.size() + bytes.size() > k_write_buffer) {
        flush_buffer();
        if (bytes.size() >= k_write_buffer) {
            // A large piece goes to the file as it is: copying a whole ledger into the buffer
            // first would cost as much memory again, and time.
            write_through(bytes);
            return;
        }
    }
    // Taken whole at once: growing step by step would fault in fresh pages at every step.
    if (buffer_.capacity() < k_write_buffer) {
        buffer_.reserve(k_write_buffer);
    }
    buffer_.append(bytes);
}

void AtomicFile::write_at(std::size_t offset, std::string_view bytes) {
    if (in_place_) {
        buffer_.replace(offset, bytes.size(), bytes);
        return;
    }
    flush_buffer();
    fd_.write_all_at(bytes, offset);
}

void AtomicFile::flush() {
    if (!in_place_) {
        flush_buffer();
    }
}

void AtomicFile::sync() {
    flush();
    if (!in_place_ && fsync(fd_.get()) != 0) {
        fail_errno("write " + what_, path_, errno);
    }
}

FileDescriptor AtomicFile::read_back() const {
    if (in_place_) {
        fail("cannot read back " + what_ + " '" + path_ + "': it is written in place");
    }
    const int fd = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno("read back " + what_, path_, errno);
    }
    return FileDescriptor::adopt(fd, path_, what_);
}

void AtomicFile::finish() {
    if (finished_) {
        return;
    }
    flush_buffer();
    if (in_place_) {
        fd_.close_checked();
        finished_ = true;
        return;
    }
    if (mode_ != 0600 && fchmod(fd_.get(), mode_) != 0) {
        fail_errno("write " + what_, path_, errno);
    }
    if (fsync(fd_.get()) != 0) {
        fail_errno("write " + what_, path_, errno);
    }
    fd_.close_checked();
    finished_ = true;
}

void AtomicFile::make_private() {
    secret_ = true;
    mode_ = 0600;
}

std::optional<mode_t> AtomicFile::narrowed_from() const {
    if (!secret_ || in_place_ || !replaced_mode_ || (*replaced_mode_ & ~mode_t{0600}) == 0) {
        return std::nullopt;
    }
    return replaced_mode_;
}

void AtomicFile::rename_into_place() {
    rename_unsynced();
    if (!in_place_) {
        sync_directory(directory_of(target_));
    }
}

void AtomicFile::rename_unsynced() {
    if (in_place_) {
        committed_ = true;
        return;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        fail_errno("replace " + what_, path_, errno);
    }
    committed_ = true;
}

void rename_pair_into_place(AtomicFile& first, AtomicFile& second) {
    // The two renames follow each other at once; the directories are synced after both.
    first.rename_unsynced();
    second.rename_unsynced();
    for (const AtomicFile* file : {&first, &second}) {
        if (!file->temp_path().empty()) {
            sync_directory(directory_of(file->target_path()));
        }
    }
}

void AtomicFile::commit() {
    finish();
    rename_into_place();
}

std::string resolve_output_path(const std::string& path, std::string_view what) {
    return resolve_destination(path, what).path;
}

void write_key_pair_files(const std::string& public_path, std::string_view public_bytes, std::string_view public_what,
                          const std::string& private_path, std::string_view private_bytes,
                          std::string_view private_what, FileAccess public_access) {
    AtomicFile public_file(public_path, public_access, public_what);
    AtomicFile private_file(private_path, FileAccess::owner_only, private_what);
    public_file.write(public_bytes);
    private_file.write(private_bytes);
    public_file.finish();
    private_file.finish();
    rename_pair_into_place(public_file, private_file);
}

void write_file_atomic(const std::string& path, std::string_view bytes, FileAccess access, std::string_view what) {
    AtomicFile file(path, access, what);
    file.write(bytes);
    file.commit();
}

}  // namespace qf
