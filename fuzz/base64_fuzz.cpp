// The Base64 decoders on any text: they never crash; whatever the lenient decoder yields encodes
// to a text that both decoders turn back into the same bytes, also when broken into PEM lines;
// and the lenient decoder accepts everything the strict one does, with the same result.
#include "crypto/base64.hpp"
#include "fuzz_support.hpp"

#include <cstdint>

namespace {

// The encoding broken into lines of 64 characters with LF, as a PEM body carries it.
std::string pem_lines(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 64) {
        out.append(encoded.substr(i, 64)).push_back('\n');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string lenient;
    const qf::Base64Fault fault = qf::decode_base64_lenient(text, lenient);
    const std::optional<std::string> lenient_opt = qf::decode_base64_lenient(text);
    QF_FUZZ_CHECK(lenient_opt.has_value() == (fault == qf::Base64Fault::none), "both overloads agree");
    QF_FUZZ_CHECK(qf::describe(fault) != nullptr);

    if (fault == qf::Base64Fault::none) {
        QF_FUZZ_CHECK(*lenient_opt == lenient, "both overloads give the same bytes");
        QF_FUZZ_CHECK(lenient.size() <= size / 4 * 3 + 2, "never more bytes than the text can carry");
        const std::string encoded = qf::encode_base64(lenient);
        QF_FUZZ_CHECK(encoded.size() == (lenient.size() + 2) / 3 * 4, "encoded length");
        QF_FUZZ_CHECK(qf::decode_base64_lenient(encoded) == lenient, "lenient round trip");
        QF_FUZZ_CHECK(qf::decode_base64_strict(encoded) == lenient, "strict decoding of the encoding");
        const std::string lines = pem_lines(encoded);
        QF_FUZZ_CHECK(qf::decode_base64_lenient(lines) == lenient, "lenient decoding of PEM lines");
        QF_FUZZ_CHECK(qf::decode_base64_strict(lines) == lenient, "strict decoding of PEM lines");
    }

    const std::optional<std::string> strict = qf::decode_base64_strict(text);
    if (strict) {
        QF_FUZZ_CHECK(fault == qf::Base64Fault::none, "the lenient decoder accepts what the strict one does");
        QF_FUZZ_CHECK(*strict == lenient, "both decoders agree on a strict text");
    }
    return 0;
}
