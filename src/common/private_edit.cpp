/*
 * Writes the given bytes to a fresh file in a fresh directory, so that an editor can change it,
 * then reads it back and clears it away. The constructor fills the static paths, arms the handler
 * and only then creates the file, so a signal finds what it needs from the file's first moment.
 * release() undoes this on destruction and when the constructor fails part way. run_editor()
 * shares only the signal list with the class.
 */
#include "common/private_edit.hpp"

#include "common/error.hpp"
#include "common/files.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qf {
namespace {

// What the signal handler removes: set while a PrivateFile lives. Signal handlers can reach only
// static storage, so this is the one piece of state the program keeps outside its objects.
char g_file[PATH_MAX];
char g_directory[PATH_MAX];
// Nonzero while both static paths are complete and the file is still to be removed.
volatile std::sig_atomic_t g_armed = 0;

// Entry i pairs with g_previous[i], and the loops over both count to 3, so a new signal means
// changing all of these.
constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

// Overwrites the file with zeros and unlinks it; only async-signal-safe calls.
void scrub(const char* path) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the link's target is not zeroed; the
    // unlink below removes just the link.
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            static const char zeros[4096] = {};
            // A file of 10000 bytes takes writes of 4096, 4096 and 1808. A failed write ends only
            // the overwriting; the unlink still follows.
            for (off_t left = st.st_size; left > 0;) {
                const ssize_t n = ::write(fd, zeros, left < 4096 ? static_cast<std::size_t>(left) : 4096);
                if (n <= 0) {
                    break;
                }
                left -= n;
            }
            (void)::fsync(fd);
        }
        (void)::close(fd);
    }
    (void)::unlink(path);
}

extern "C" void remove_on_signal(int sig) {
    if (g_armed != 0) {
        g_armed = 0;
        scrub(g_file);
        (void)::rmdir(g_directory);
    }
    // The signal is blocked while its own handler runs, so the raise stays pending until the
    // handler returns; then the default action ends the process.
    std::signal(sig, SIG_DFL);
    (void)::raise(sig);
}

bool is_private_directory(const char* path) {
    struct stat st {};
    return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string private_temp_base() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); is_private_directory(runtime)) {
        return runtime;
    }
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        return tmp;
    }
    return "/tmp";
}

PrivateFile::PrivateFile(const std::string& name, std::string_view bytes) {
    std::string pattern = private_temp_base() + "/quillfen-edit-XXXXXX";
    // mkdtemp replaces the six X's in place, hence the writable data().
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail_errno("create a private directory in", private_temp_base(), errno);
    }
    directory_ = pattern;
    path_ = directory_ + "/" + name;
    // The static buffers hold PATH_MAX bytes, terminating null included.
    if (path_.size() >= PATH_MAX) {
        ::rmdir(directory_.c_str());
        fail("cannot create '" + path_ + "': the path is too long");
    }
    std::memcpy(g_file, path_.c_str(), path_.size() + 1);
    std::memcpy(g_directory, directory_.c_str(), directory_.size() + 1);
    g_armed = 1;
    struct sigaction action {};
    action.sa_handler = remove_on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < 3; ++i) {
        ::sigaction(k_signals[i], &action, &g_previous[i]);
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // release() makes system calls that can change errno, so the cause is kept first.
        const int saved = errno;
        release();
        fail_errno("create", path_, saved);
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in.
            const int saved = n < 0 ? errno : EIO;
            ::close(fd);
            release();
            fail_errno("write", path_, saved);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

PrivateFile::~PrivateFile() { release(); }

void PrivateFile::release() {
    if (directory_.empty()) {
        return;
    }
    g_armed = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        ::sigaction(k_signals[i], &g_previous[i], nullptr);
    }
    if (!kept_ && !directory_.empty()) {
        // An editor may leave a swap or backup file beside the one it edited.
        if (DIR* dir = ::opendir(directory_.c_str())) {
            // The names are gathered before the first removal, since readdir need not behave
            // predictably while entries vanish.
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..") {
                    names.push_back(directory_ + "/" + entry_name);
                }
            }
            ::closedir(dir);
            for (const std::string& name : names) {
                scrub(name.c_str());
            }
        }
        ::rmdir(directory_.c_str());
    }
    // An empty directory_ marks the object as released, so a second call does nothing. path_
    // stays, for error messages built after the release.
    directory_.clear();
}

std::string PrivateFile::read() const { return read_file(path_, "edited file"); }

// Only release() looks at this flag; until then a signal still removes the file.
void PrivateFile::keep() { kept_ = true; }

void run_editor(const std::string& path) {
    std::string editor = "vi";
    for (const char* name : {"VISUAL", "EDITOR"}) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
            editor = value;
            break;
        }
    }
    // The editor's value is shell text and is split into words, while the path arrives as $1 and
    // is not parsed: "code --wait" gives code --wait "$1".
    const std::string script = editor + " \"$1\"";
    const pid_t child = ::fork();
    if (child < 0) {
        fail_errno("start the editor", editor, errno);
    }
    if (child == 0) {
        // Ignored signals stay ignored across exec, so the defaults are set explicitly.
        for (const int sig : k_signals) {
            std::signal(sig, SIG_DFL);
        }
        std::signal(SIGQUIT, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail_errno("wait for the editor", editor, errno);
        }
    }
    if (WIFSIGNALED(status)) {
        fail("the editor '" + editor + "' was ended by signal " + std::to_string(WTERMSIG(status)) +
             "; nothing was recorded");
    }
    // Status 127 covers both a failed exec of the shell and a command the shell could not find.
    if (WEXITSTATUS(status) != 0) {
        fail("the editor '" + editor + "' exited with status " + std::to_string(WEXITSTATUS(status)) +
             "; nothing was recorded");
    }
}

}  // namespace qf
