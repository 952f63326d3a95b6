// Placeholder until the operation is built; the file goes when it is.
#include "crypto/packed_ledger.hpp"

#include "common/error.hpp"

namespace qf {

int pack_ledger(const std::string&, const std::string&) { fail("pack is not built yet"); }

}  // namespace qf
