#include "common/files.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <cstdint>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

// Small enough that filling it once costs few page faults; large enough that writes are few.
constexpr std::size_t k_write_buffer = 1 << 18;
constexpr int k_max_link_hops = 40;
// Written data is handed to the disk in steps of this size while the rest is still being made.
constexpr std::size_t k_writeback_step = std::size_t{8} << 20;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links so that the file they point to is the one replaced.
std::string resolve_links(const std::string& path, std::string_view what) {
    std::string current = path;
    for (int hop = 0; hop < k_max_link_hops; ++hop) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n < 0) {
            fail_errno(std::string("resolve ") + std::string(what), path, errno);
        }
        link.resize(static_cast<std::size_t>(n));
        current = (link.starts_with('/') || current.find('/') == std::string::npos)
                      ? link
                      : directory_of(current) + "/" + link;
    }
    fail_errno(std::string("resolve ") + std::string(what), path, ELOOP);
}

mode_t ordinary_mode_for(const std::string& target) {
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_mode & 07777;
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

void resize_large(std::string& s, std::size_t size) {
    constexpr std::size_t k_huge_page = std::size_t{2} << 20;
    if (size >= 2 * k_huge_page && s.capacity() < size) {
        s.reserve(size);
        // Only whole huge pages inside the new, still untouched allocation are advised.
        const auto start = reinterpret_cast<std::uintptr_t>(s.data());
        const std::uintptr_t first = (start + k_huge_page - 1) & ~(k_huge_page - 1);
        const std::uintptr_t last = (start + size) & ~(k_huge_page - 1);
        if (last > first) {
            // Advice only: where the kernel does not take it, nothing changes but the speed.
            (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
    }
    s.resize(size);
}

std::string read_file(const std::string& path, std::string_view what) {
    const std::string action = std::string("read ") + std::string(what);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_errno(action, path, errno);
    }
    // Reads straight into the result: no intermediate buffer keeps a copy of, say, key text.
    std::string bytes;
    struct stat st {};
    std::size_t capacity = 1 << 16;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        capacity = static_cast<std::size_t>(st.st_size) + 1;  // +1 to see the end in one more read
    }
    std::size_t used = 0;
    resize_large(bytes, capacity);
    for (;;) {
        if (used == bytes.size()) {
            resize_large(bytes, bytes.size() * 2);
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            close(fd);
            fail_errno(action, path, err);
        }
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    close(fd);
    return bytes;
}

AtomicFile::AtomicFile(const std::string& path_, FileAccess access, std::string_view what_)
    : path(path_), target(resolve_links(path_, what_)), what(what_) {
    temp = directory_of(target) + "/." + base_name_of(target) + ".XXXXXX";
    // mkstemp creates the file with mode 0600, so a private key is never readable by others.
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        fail_errno("create " + what, path, errno);
    }
    if (access == FileAccess::ordinary && fchmod(fd, ordinary_mode_for(target)) != 0) {
        const int err = errno;
        close(fd);
        fd = -1;
        unlink(temp.c_str());
        fail_errno("create " + what, path, err);
    }
}

AtomicFile::~AtomicFile() {
    if (fd >= 0) {
        close(fd);
    }
    if (!committed) {
        // The replacement never completed: remove the temporary, the old file stays as it was.
        unlink(temp.c_str());
    }
}

void AtomicFile::write_through(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("write " + what, path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    written += bytes.size();
    if (written - handed_to_disk >= k_writeback_step) {
        // Starts writing back what is there without waiting for it, so that the disk works while
        // the rest is made and the final fsync has little left to wait for. Advice only: where the
        // file system does not take it, fsync alone does the work.
        (void)sync_file_range(fd, static_cast<off_t>(handed_to_disk), static_cast<off_t>(written - handed_to_disk),
                              SYNC_FILE_RANGE_WRITE);
        handed_to_disk = written;
    }
}

void AtomicFile::flush_buffer() {
    write_through(buffer);
    buffer.clear();
}

void AtomicFile::write(std::string_view bytes) {
    if (buffer.size() + bytes.size() > k_write_buffer) {
        flush_buffer();
        if (bytes.size() >= k_write_buffer) {
            // A large piece goes to the file as it is: copying a whole ledger into the buffer
            // first would cost as much memory again, and time.
            write_through(bytes);
            return;
        }
    }
    // Taken whole at once: growing step by step would fault in fresh pages at every step.
    if (buffer.capacity() < k_write_buffer) {
        buffer.reserve(k_write_buffer);
    }
    buffer.append(bytes);
}

void AtomicFile::write_at(std::size_t offset, std::string_view bytes) {
    flush_buffer();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("write " + what, path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void AtomicFile::finish() {
    if (finished) {
        return;
    }
    flush_buffer();
    if (fsync(fd) != 0) {
        fail_errno("write " + what, path, errno);
    }
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) {
        fail_errno("write " + what, path, errno);
    }
    finished = true;
}

void AtomicFile::rename_into_place() {
    if (rename(temp.c_str(), target.c_str()) != 0) {
        fail_errno("replace " + what, path, errno);
    }
    committed = true;
    sync_directory(directory_of(target));
}

void AtomicFile::commit() {
    finish();
    rename_into_place();
}

void write_file_atomic(const std::string& path, std::string_view bytes, FileAccess access, std::string_view what) {
    AtomicFile file(path, access, what);
    file.write(bytes);
    file.commit();
}

}  // namespace qf
