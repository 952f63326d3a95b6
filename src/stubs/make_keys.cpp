// Placeholder until the operation is built; the file goes when it is.
#include "crypto/keys.hpp"

#include "common/error.hpp"

namespace qf {

int make_keys() { fail("makekeys is not built yet"); }

}  // namespace qf
