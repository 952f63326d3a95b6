// Placeholder until the operation is built; the file goes when it is.
#include "ledger/ledger_commands.hpp"

#include "common/error.hpp"

namespace qf {

int update_ledger(const std::string&, const std::string&) { fail("update is not built yet"); }

}  // namespace qf
