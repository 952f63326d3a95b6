/*
 * Builds each file name by appending a suffix to the target, and goes from a ledger's file name
 * back to its project.
 */
#include "common/project.hpp"

#include "common/names.hpp"

#include <string_view>

namespace qf {

Project project_named(const std::string& name) {
    Project project;
    project.name = name;
    project.ledger = name;
    project.ledger.append(k_ledger_suffix);
    project.csv = name;
    project.csv.append(k_csv_suffix);
    project.packed = name;
    project.packed.append(k_packed_suffix);
    project.checkpoint = name;
    project.checkpoint.append(k_checkpoint_suffix);
    std::string_view base(name);
    // "sub/demo" has its slash at 3, so four characters go and "demo" is left.
    if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) {
        base.remove_prefix(slash + 1);
    }
    project.base = std::string(base);
    return project;
}

Project project_of_ledger(const std::string& ledger_filename) {
    const std::string_view name(ledger_filename);
    if (name.ends_with(k_ledger_suffix)) {
        return project_named(std::string(name.substr(0, name.size() - k_ledger_suffix.size())));
    }
    Project project = project_named(ledger_filename);
    // For "old.dat" the CSV suffix gives "old.dat.csv", but the ledger keeps its own name.
    project.ledger = ledger_filename;
    return project;
}

}  // namespace qf
