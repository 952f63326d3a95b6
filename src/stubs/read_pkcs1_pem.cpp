// Placeholder until the operation is built; the file goes when it is.
#include "crypto/keys.hpp"

#include "common/error.hpp"

namespace qf {

PkeyPtr read_pkcs1_pem(const std::string&, KeyPart) { fail("reading a key is not built yet"); }

}  // namespace qf
