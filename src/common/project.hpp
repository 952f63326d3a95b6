#pragma once
// A project's file names, derived once from the target that names it.

#include <string>

namespace qf {

// The files of project `name`: demo -> demo.qfl, demo.csv, demo.qfk, demo.qfc. The lock is the
// lock file beside `ledger` (lock_file_for).
struct Project {
    std::string name;        // the target as given, directory included: "demo", "sub/demo"
    std::string ledger;      // the ledger, <name>.qfl
    std::string csv;         // the working CSV, <name>.csv
    std::string packed;      // the packed ledger, <name>.qfk
    std::string checkpoint;  // the signed checkpoint, <name>.qfc
    std::string base;        // the ledger's file name without directory and suffix: "demo"
};

// The project that the target `name` names.
Project project_named(const std::string& name);

// The project whose ledger is the file `ledger_filename`: its name is the file name without the
// ledger suffix, or the whole file name when it has another.
Project project_of_ledger(const std::string& ledger_filename);

}  // namespace qf
