// Placeholder until the operation is built; the file goes when it is.
#include "crypto/keys.hpp"

#include "common/error.hpp"

namespace qf {

PkeyPtr read_rsa_key(const std::string&) { fail("reading a key is not built yet"); }

}  // namespace qf
