// unpack on any packed file, with a fixed 1024-bit key: a file that is not exactly what pack
// wrote for that key fails with a message and leaves the directory as it was: no ledger, no
// working CSV, no temporary, and the packed file untouched. Only an authentic file unpacks.
#include "common/names.hpp"
#include "common/project.hpp"
#include "operations/packed_commands.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

void put_file(const std::string& path, std::string_view bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QF_FUZZ_CHECK(fd >= 0, "the harness can create " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        QF_FUZZ_CHECK(n > 0, "the harness can write " + path);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = qffuzz::scratch_directory();
    static const std::string key = std::string(QUILLFEN_FUZZ_DIR) + "/keys/fuzz_1024.qfs";
    const std::string_view packed(reinterpret_cast<const char*>(data), size);
    qffuzz::clear_directory(dir);
    put_file(dir + "/p.qfk", packed);

    try {
        qf::unpack_chain(qf::project_named(dir + "/p"), key, qf::k_signing_public_key_file);
    } catch (const std::runtime_error& e) {
        QF_FUZZ_CHECK(e.what()[0] != '\0', "a refusal says why");
        QF_FUZZ_CHECK(qffuzz::list_names(dir) == "p.qfk\n", "a refused file writes nothing",
                      qffuzz::list_names(dir));
        QF_FUZZ_CHECK(qffuzz::read_file(dir + "/p.qfk") == packed, "the packed file is left as it was");
        return 0;
    }
    // Only what pack wrote for this key gets here: the seed corpus holds such a file.
    const std::string names = qffuzz::list_names(dir);
    QF_FUZZ_CHECK(names == "p.csv\np.qfk\np.qfl\n", "an authentic file gives the ledger and its CSV", names);
    return 0;
}
