// The command-line parser on any argument list (the fuzz input split at NUL bytes): it never
// crashes, a line it accepts holds a command and all three defaults, and the usage and help
// texts build for any program name.
#include "fuzz_support.hpp"
#include "cli/options.hpp"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= input.size() && !input.empty()) {
        const std::size_t nul = input.find('\0', start);
        const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    const qf::ParseResult result = qf::parse_command_line(args);
    switch (result.action) {
    case qf::ParseAction::run:
        QF_FUZZ_CHECK(result.error.empty());
        QF_FUZZ_CHECK(result.line.secretkeyfilename.has_value(), "the private key file has a default");
        QF_FUZZ_CHECK(result.line.publickeyfilename.has_value(), "the public key file has a default");
        QF_FUZZ_CHECK(result.line.outfilename.has_value(), "the output file has a default");
        break;
    case qf::ParseAction::reject:
        QF_FUZZ_CHECK(!result.error.empty(), "a rejection says why");
        break;
    case qf::ParseAction::show_help:
    case qf::ParseAction::show_version:
        break;
    }

    // Parsing depends on nothing but the arguments.
    QF_FUZZ_CHECK(qf::parse_command_line(args).line == result.line);

    const std::string prog = qf::program_name(args.empty() ? std::string_view{} : std::string_view(args[0]));
    QF_FUZZ_CHECK(prog.find('/') == std::string::npos, "the program name is the last path component");
    const std::string usage = qf::usage_text(prog);
    QF_FUZZ_CHECK(!usage.empty() && usage.back() == '\n', "the usage ends in a line end");
    QF_FUZZ_CHECK(qf::help_text(prog, "").starts_with(usage), "the help begins with the usage");
    return 0;
}
