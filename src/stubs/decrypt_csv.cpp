// Placeholder until the operation is built; the file goes when it is.
#include "crypto/cells.hpp"

#include "common/error.hpp"

namespace qf {

int decrypt_csv(const std::string&, const std::string&, const std::string&) { fail("decrypt_csv is not built yet"); }

}  // namespace qf
