#pragma once
// The per-user state directory, where the tool keeps what it has learnt about ledgers in a place
// that whoever can write a project's directory cannot reach.

#include <string>

namespace qf {

// The environment variables the state directory is found from, as the front end reads them;
// an unset variable is empty.
struct StateEnvironment {
    std::string xdg_state_home;
    std::string home;
};

// XDG_STATE_HOME and HOME of this process.
StateEnvironment read_state_environment();

// $XDG_STATE_HOME/quillfen when XDG_STATE_HOME is an absolute path, else $HOME/.local/state/quillfen;
// empty when neither gives an absolute path.
std::string state_directory_path(const StateEnvironment& environment);

// The state directory ready for use (path set, problem empty), or why it cannot be used (path
// empty, problem a sentence for one line on standard error).
struct StateDirectory {
    std::string path;
    std::string problem;
};

// Creates the state directory with its missing parents (0700) and checks it: a directory, not a
// symbolic link, owned by the caller, writable by the caller and by nobody else. Never throws for
// what it finds: a directory that cannot be used is reported in `problem`.
StateDirectory prepare_state_directory(const StateEnvironment& environment);

}  // namespace qf
