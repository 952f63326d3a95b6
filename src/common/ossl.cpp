#include "common/ossl.hpp"

#include "common/error.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <string>

namespace qf {

void throw_openssl(std::string_view step) {
    std::string message(step);
    message += " failed";
    const char* separator = ": ";
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        const char* reason = ERR_reason_error_string(code);
        message += separator;
        message += reason != nullptr ? reason : "unknown OpenSSL error";
        separator = "; ";
    }
    fail(message);
}

int refuse_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void* asked) {
    *static_cast<bool*>(asked) = true;
    return 0;
}

int refuse_passphrase(char*, int, int, void*) { return 0; }

void clear_openssl_errors() { ERR_clear_error(); }

void wipe(std::string& s) {
    // Growing to the full capacity makes the spare bytes part of the string, so all can be cleansed.
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace qf
