#include "common/work_pool.hpp"

#include <cerrno>
#include <memory>
#include <sched.h>

namespace qf {
namespace {

struct FreeCpuSet {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

unsigned usable_cpus() {
    // The mask must cover every CPU the kernel knows of: grow it while the kernel says it is too small.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        const std::unique_ptr<cpu_set_t, FreeCpuSet> cpus(CPU_ALLOC(size));
        if (!cpus) {
            return 1;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, cpus.get());
        if (sched_getaffinity(0, bytes, cpus.get()) == 0) {
            const int count = CPU_COUNT_S(bytes, cpus.get());
            return count > 0 ? static_cast<unsigned>(count) : 1;
        }
        if (errno != EINVAL) {
            return 1;
        }
    }
    return 1;
}

}  // namespace qf
