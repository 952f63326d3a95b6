// Placeholder until the operation is built; the file goes when it is.
#include "ledger/ledger_commands.hpp"

#include "common/error.hpp"

namespace qf {

int initialize_project(const std::string&) { fail("init is not built yet"); }

}  // namespace qf
