// The process entry: runs the command line; any failure becomes one diagnostic and status 3.
#include "cli/dispatch.hpp"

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
        std::fprintf(stderr, "quillfen: error: %s\n", e.what());
    } catch (...) {
        std::fputs("quillfen: error: unexpected failure\n", stderr);
    }
    return qf::k_status_failed;
}
