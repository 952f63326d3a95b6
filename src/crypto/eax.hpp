#pragma once
// AES in EAX mode: CTR encryption authenticated by OMAC (CMAC) over the nonce, the header and the ciphertext.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::size_t k_eax_tag_bytes = 16;

using EaxTag = std::array<unsigned char, k_eax_tag_bytes>;

// EAX over a message that comes in pieces, so that neither side holds it whole. To seal: encrypt()
// every piece in order, then tag(). To open: authenticate() every piece of the ciphertext, compare
// tag() with the stored tag, and only then decrypt() the pieces again, in order.
class EaxStream {
public:
    // `key` of 16, 24 or 32 bytes selects AES-128, -192 or -256; other lengths fail. The key is
    // not copied: it must outlive the stream.
    EaxStream(std::string_view key, std::string_view nonce, std::string_view header);
    ~EaxStream();
    EaxStream(const EaxStream&) = delete;
    EaxStream& operator=(const EaxStream&) = delete;

    // Encrypts `in` into `out` (as many bytes; may be the same memory) and authenticates the result.
    void encrypt(std::string_view in, char* out);
    // Takes the next piece of ciphertext into the tag without decrypting it.
    void authenticate(std::string_view ciphertext);
    // Decrypts `in` into `out` (as many bytes; may be the same memory); authenticates nothing.
    void decrypt(std::string_view in, char* out);
    // The tag over everything encrypted or authenticated so far; ends authentication.
    EaxTag tag();
    // Whether `stored` is that tag, compared in constant time; ends authentication.
    bool verify(std::string_view stored);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qf
