#include "common/huge_pages.hpp"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace qf {

bool advise_huge_pages(void* data, std::size_t size) {
    if (data == nullptr || size < k_huge_page_advice_min) {
        return false;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end <= begin) {
        return false;
    }
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
}

void reserve_huge(std::string& text, std::size_t size) {
    text.reserve(size);
    // The first bytes stay on small pages: a text that ends within them holds no more memory than
    // it uses, and only a longer one gets huge pages for the rest.
    if (text.capacity() > k_small_page_prefix) {
        advise_huge_pages(text.data() + k_small_page_prefix, text.capacity() - k_small_page_prefix);
    }
}

}  // namespace qf
