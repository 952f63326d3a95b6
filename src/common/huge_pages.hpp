#pragma once
// Large buffers filled once: backed by transparent huge pages where the kernel allows, so that
// filling 70 MB costs a few dozen page faults rather than some seventeen thousand.

#include <cstddef>
#include <string>

namespace qf {

// Below this, advice is not given: a buffer holds no whole huge page worth the split of its mapping.
inline constexpr std::size_t k_huge_page_advice_min = std::size_t{4} << 20;

// Asks the kernel to back the whole pages within [data, data + size) with huge pages. Advice only:
// returns whether it was taken (false below k_huge_page_advice_min or where the kernel refuses).
bool advise_huge_pages(void* data, std::size_t size);

// The bytes at the start of a buffer reserved by reserve_huge that stay on small pages.
inline constexpr std::size_t k_small_page_prefix = std::size_t{8} << 20;

// Reserves room for `size` bytes in `text` and advises its memory past the first
// k_small_page_prefix bytes as advise_huge_pages does: a short text stays on small pages.
void reserve_huge(std::string& text, std::size_t size);

}  // namespace qf
