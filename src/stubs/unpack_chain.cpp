// Placeholder until the operation is built; the file goes when it is.
#include "crypto/packed_ledger.hpp"

#include "common/error.hpp"

namespace qf {

int unpack_chain(const std::string&, const std::string&, std::vector<BadBlock>*) { fail("unpack is not built yet"); }

}  // namespace qf
