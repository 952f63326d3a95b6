/*
 * Turns the entries of OpenSSL's error queue into one failure message, or discards them when a
 * failure was expected.
 */
#include "crypto/ossl.hpp"

#include "common/error.hpp"

#include <openssl/err.h>

#include <string>

namespace qf {

void throw_openssl(std::string_view step) {
    std::string message(step);
    message += " failed";
    const char* separator = ": ";
    unsigned long code = 0;
    // ERR_get_error removes the oldest entry each time, so the queue ends up empty.
    while ((code = ERR_get_error()) != 0) {
        const char* reason = ERR_reason_error_string(code);
        message += separator;
        message += reason != nullptr ? reason : "unknown OpenSSL error";
        separator = "; ";
    }
    fail(message);
}

void clear_openssl_errors() { ERR_clear_error(); }

}  // namespace qf
