// Placeholder until the operation is built; the file goes when it is.
#include "crypto/value_cipher.hpp"

#include "common/error.hpp"

namespace qf {

std::string encrypt_text(const std::string&, std::string_view) { fail("encrypt is not built yet"); }

}  // namespace qf
