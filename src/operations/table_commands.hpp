#pragma once
// The table commands: decrypt_csv and encrypt_csv, a CSV file copied with its cells decrypted or
// encrypted.

#include "formats/report.hpp"
#include "formats/cell_pass.hpp"

#include <string>

namespace qf {

// The decrypt_csv command: `infilename` to `outfilename` (replaced atomically) under the key `skf`.
// k_standard_output as `outfilename` puts the copy into the report's output.
Report decrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& skf,
                   const CellWork& work = {});

// The encrypt_csv command: copies `infilename` to `outfilename` (replaced atomically) as
// decrypt_csv copies it, with every non-empty cell below the header in the columns named in
// `columns` (comma-separated header names) that is not already an encrypted value encrypted
// for the public key `pbkf`. Fails, writing nothing, on an unknown or repeated name, an empty
// input, and a text too long for a value.
void encrypt_csv(const std::string& infilename, const std::string& outfilename, const std::string& columns,
                 const std::string& pbkf, const Warn& warn, const CellWork& work = {});

}  // namespace qf
