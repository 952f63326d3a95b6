/*
 * fail_errno() builds its message from the error number passed in, not from the current errno, and
 * throws through fail().
 */
#include "common/error.hpp"

#include <cstring>
#include <stdexcept>

namespace qf {

void fail(const std::string& message) { throw std::runtime_error(message); }

void fail_errno(std::string_view action, std::string_view path, int err) {
    std::string message = "cannot ";
    message.append(action).append(" '").append(path).append("': ").append(std::strerror(err));
    fail(message);
}

}  // namespace qf
