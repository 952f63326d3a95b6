/*
 * Works out where the per-user state directory lies, creates what is missing and checks the result
 * before handing out its path. The environment is read apart from the rest, so the path depends
 * only on the values passed in. Each failure comes back as a StateDirectory with an empty path and
 * a cause, built by the refuse helpers. Once the directory is open, the checks go through its
 * descriptor, so they concern one and the same directory.
 */
#include "common/state_directory.hpp"

#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qf {
namespace {

constexpr const char* k_state_subdirectory = "quillfen";
constexpr const char* k_default_state_home = "/.local/state";

// A lone "/" is kept, so the root does not turn into an empty path.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

StateDirectory refuse(const std::string& path, const std::string& cause) {
    return {{}, "cannot keep trust state in '" + path + "': " + cause};
}

StateDirectory refuse_errno(const std::string& path, std::string_view action, int err) {
    return refuse(path, std::string(action) + ": " + std::strerror(err));
}

std::string octal_mode(mode_t mode) {
    // Four octal digits are the most the mask lets through, so eight bytes are enough.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

StateEnvironment read_state_environment() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    return {xdg ? xdg : "", home ? home : ""};
}

std::string state_directory_path(const StateEnvironment& environment) {
    // A relative XDG_STATE_HOME is ignored, as the base directory rules ask.
    if (environment.xdg_state_home.starts_with('/')) {
        return without_trailing_slashes(environment.xdg_state_home) + "/" + k_state_subdirectory;
    }
    if (environment.home.starts_with('/')) {
        const std::string home = without_trailing_slashes(environment.home);
        // With HOME as "/" the prefix is dropped, giving "/.local/state/quillfen" without a double
        // slash.
        return (home == "/" ? "" : home) + k_default_state_home + "/" + k_state_subdirectory;
    }
    return {};
}

StateDirectory prepare_state_directory(const StateEnvironment& environment) {
    const std::string path = state_directory_path(environment);
    if (path.empty()) {
        return {{}, environment.home.empty() ? "cannot keep trust state: HOME is not set"
                                             : "cannot keep trust state: HOME is not an absolute path"};
    }
    // Starting at 1 skips the root. For "/home/a/.local/state/quillfen" this tries "/home",
    // "/home/a", "/home/a/.local" and "/home/a/.local/state"; those that exist answer EEXIST.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            return refuse_errno(path, "cannot create '" + parent + "'", err);
        }
    }
    // Remembered because only a directory made here gets its mode set; one that was there before
    // is checked as it stands.
    const bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        return refuse_errno(path, "cannot create it", errno);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // O_NOFOLLOW with O_DIRECTORY fails on a link with ENOTDIR or ELOOP: lstat tells which it was.
        struct stat st {};
        if ((err == ELOOP || err == ENOTDIR) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return refuse(path, "it is a symbolic link");
        }
        if (err == ENOTDIR) {
            return refuse(path, "it is not a directory");
        }
        return refuse_errno(path, "cannot open it", err);
    }
    const FileDescriptor directory = FileDescriptor::adopt(fd, path, "state directory");
    // The umask may have narrowed a directory just made; it is exactly 0700 from here on.
    if (created && fchmod(directory.get(), 0700) != 0) {
        return refuse_errno(path, "cannot set its mode", errno);
    }
    struct stat st {};
    if (fstat(directory.get(), &st) != 0) {
        return refuse_errno(path, "cannot inspect it", errno);
    }
    if (st.st_uid != geteuid()) {
        return refuse(path, "it is owned by user " + std::to_string(st.st_uid) + ", not by user " +
                                std::to_string(geteuid()));
    }
    // Reading by others is allowed: 0755 passes, while 0775 is refused for its group write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse(path, "others can write it (mode " + octal_mode(st.st_mode) + ")");
    }
    // AT_EACCESS asks for the effective user, the same one the owner check uses. This also catches
    // what mode bits do not show, such as a read-only file system.
    if (faccessat(directory.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return refuse_errno(path, "cannot write it", errno);
    }
    return {path, {}};
}

}  // namespace qf
