// Placeholder until the operation is built; the file goes when it is.
#include "ledger/ledger_commands.hpp"

#include "common/error.hpp"

namespace qf {

int validate_ledger(const std::string&, std::vector<BadBlock>*) { fail("validate is not built yet"); }

}  // namespace qf
