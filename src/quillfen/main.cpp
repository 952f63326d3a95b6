// Placeholder entry point; the command line and dispatch replace it.
#include <cstdio>

int main() {
    std::puts("quillfen");
    return 0;
}
