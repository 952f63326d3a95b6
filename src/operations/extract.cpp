/*
 * Writes the last snapshot of a ledger to a CSV file with its cells decrypted: one pass over the
 * ledger keeps the snapshot's text, which is then decrypted cell by cell into the output file.
 */
#include "common/files.hpp"
#include "operations/table_commands.hpp"
#include "formats/csv.hpp"
#include "formats/ledger.hpp"
#include "operations/ledger_commands.hpp"

namespace qf {

int extract_csv(const std::string& skf, const std::string& ledger_filename, const std::string& csv_filename) {
    LastText snapshot(k_csv_name);
    read_ledger(ledger_filename, snapshot);
    return write_snapshot(skf, snapshot.require(ledger_filename), ledger_filename, csv_filename);
}

int write_snapshot(const std::string& skf, const std::string& snapshot, const std::string& ledger_filename,
                   const std::string& csv_filename) {
    // Everything that can fail before the pass does so before the CSV file is touched.
    CsvReader input(snapshot, "the last snapshot in '" + ledger_filename + "'");
    AtomicFile output(csv_filename, FileAccess::ordinary, "CSV file");
    decrypt_cells(skf, input, output);
    // Reached only when decrypt_cells has returned without throwing, so a pass that fails commits
    // nothing.
    output.commit();
    return 0;
}

}  // namespace qf
