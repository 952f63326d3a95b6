// The process entry: runs the command line; any failure becomes one diagnostic and status 3.
#include "cli/dispatch.hpp"
#include "common/terminal.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        return qf::run(std::vector<std::string>(argv, argv + argc));
    } catch (const std::bad_alloc&) {
        std::fputs("quillfen: error: out of memory\n", stderr);
    } catch (const std::exception& e) {
        // A diagnostic may quote text from a file: names, entities, a key's label.
        std::fprintf(stderr, "quillfen: error: %s\n", qf::printable(e.what()).c_str());
    } catch (...) {
        std::fputs("quillfen: error: unexpected failure\n", stderr);
    }
    return qf::k_status_failed;
}
