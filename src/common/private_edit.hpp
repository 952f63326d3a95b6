#pragma once
// A file of plain text for the user's editor: only its owner can read it, it lies in a directory
// only its owner can enter, and it is overwritten and removed whatever way the run ends.

#include <string>
#include <string_view>

namespace qf {

// The directory a private temporary goes in: $XDG_RUNTIME_DIR when it is an absolute directory
// of the user's own that no one else can enter (a tmpfs on most systems), else $TMPDIR, else /tmp.
std::string private_temp_base();

// `bytes` in a new file named `name` (a bare file name), mode 0600, inside a new directory of mode
// 0700 under private_temp_base(). While the object lives, SIGINT, SIGTERM and SIGHUP overwrite
// and remove the file and its directory, then end the run by the same signal. On destruction the
// file (and whatever else the editor left in the directory) is overwritten and removed, unless kept.
class PrivateFile {
public:
    PrivateFile(const std::string& name, std::string_view bytes);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::string& path() const { return path_; }
    // The file's bytes as they are now.
    std::string read() const;
    // Leaves the file where it is, for the user.
    void keep();

private:
    // Puts the signal handlers back and, unless kept, overwrites and removes the directory.
    void release();

    std::string directory_;
    std::string path_;
    bool kept_ = false;
};

// Runs the user's editor on `path` and waits for it: $VISUAL, else $EDITOR, else vi, through
// /bin/sh as editors are run (so "code --wait" works), the path as one argument of its own, the
// child with default signal handling. Fails when it cannot start or ends other than with status 0.
void run_editor(const std::string& path);

}  // namespace qf
