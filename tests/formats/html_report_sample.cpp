// Writes the sample reports that html_report_browser_test.py opens in a browser:
// DIR/sample.html (four blocks, the third bad, hostile texts) and DIR/large.html (200 blocks).
// Usage: html_report_sample DIR
#include "common/files.hpp"
#include "formats/html_report.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

// The calls follow the order of the page: the head with all blocks, then for each block shown its
// changes head, its records and its changes tail, and last the report tail. The sink refers to the
// local file, so it must not be used after this function returns.
void write_sample(const std::string& path) {
    qf::AtomicFile file(path, qf::FileAccess::ordinary, "report");
    const qf::HtmlSink out = [&](std::string_view piece) { file.write(piece); };
    const std::string digest(64, 'a');
    // The literal is split before "evil" because a hex escape takes every hex digit that follows,
    // and the "e" would become part of \xAE.
    const std::vector<qf::ReportBlock> blocks = {
        {1, "2025-01-02T03:04:05Z", "Quillfen Initialized", 0, digest, false},
        {2, "2025-01-02T03:04:06Z", "<script>alert(1)</script> \xE2\x80\xAE" "evil\xE2\x80\xAC done", 2, digest, false},
        {3, "2025-01-02T03:04:07Z", "edit \"quoted\" & 'single'", 2, std::string(64, 'b'), true},
        {4, "2025-01-02T03:04:08Z", "Quillfen Updated", 3, digest, false},
    };
    qf::ReportVerification verification;
    // Block 3 is named here and also carries the bad flag in the list above; the two places are
    // filled separately and have to agree.
    verification.bad_blocks = {{3, "its stored digest does not match"}};
    verification.checkpoint = "verified: signs block 2";
    verification.key_ids = {"key\"<b>id</b>", "checkpoint: Ed25519 sha256:<i>"};
    verification.errors = 1;
    qf::write_report_head(out, "demo.qfl <i>report</i>", verification, blocks);

    // Index 1 is block 2. The counts are written before the records, so they must be known in
    // advance: {2, 0, 0} announces the two added records below.
    qf::write_changes_head(out, blocks[1], {2, 0, 0}, {"id", "name<", "card"});
    // Row 0 means that the record has no older row, and the older cells are empty to match. Row 2
    // is the first one below the header.
    qf::write_record_change(out, {qf::ReportChange::Kind::added, 0, 2, {},
                                  {{"1"}, {"<img src=x onerror=alert(2)>"}, {"QUxBRA==", false, true}}});
    qf::write_record_change(out, {qf::ReportChange::Kind::added, 0, 3, {}, {{"2"}, {"\xE2\x81\xA6rtl"}, {"none"}}});
    qf::write_changes_tail(out);

    qf::write_changes_head(out, blocks[3], {1, 0, 1}, {"id", "name<", "card"});
    qf::write_record_change(out, {qf::ReportChange::Kind::changed, 2, 2,
                                  {{"1"}, {"Ada", true}, {"x", false, true}},
                                  {{"1"}, {"Ada Lovelace", true}, {"y", false, true}}});
    qf::write_record_change(out, {qf::ReportChange::Kind::added, 0, 4, {}, {{"3"}, {"Linus"}, {"none"}}});
    // The extra argument is passed only here, so the page shows both forms of the changes tail.
    qf::write_changes_tail(out, 5);
    qf::write_report_tail(out);
    // The commit comes after the last piece, when the page is complete.
    file.commit();
}

void write_large(const std::string& path) {
    qf::AtomicFile file(path, qf::FileAccess::ordinary, "report");
    const qf::HtmlSink out = [&](std::string_view piece) { file.write(piece); };
    std::vector<qf::ReportBlock> blocks;
    for (std::size_t n = 1; n <= 200; ++n) {
        // The record counts vary between 1 and 50 so that the blocks differ: block 2 gets 14 + 1 =
        // 15, block 50 gets 0 + 1 = 1. Block 1 gets 0. The digest letter runs from a to f and so
        // stays a hex digit.
        blocks.push_back({n, "2025-01-02T03:04:05Z", "Quillfen Updated", n == 1 ? 0 : (n * 7) % 50 + 1,
                          std::string(64, static_cast<char>('a' + n % 6)), n == 150});
    }
    qf::ReportVerification verification;
    verification.bad_blocks = {{150, "its stored digest does not match"}};
    verification.checkpoint = "none";
    verification.errors = 1;
    qf::write_report_head(out, "large.qfl", verification, blocks);
    // Block 1 has no changes section, so 199 sections follow; block n stands at index n - 1.
    for (std::size_t n = 2; n <= 200; ++n) {
        qf::write_changes_head(out, blocks[n - 1], {1, 0, 0}, {"id", "value"});
        const std::string id = std::to_string(n);
        qf::write_record_change(out, {qf::ReportChange::Kind::added, 0, 2, {}, {{id}, {"v"}}});
        qf::write_changes_tail(out);
    }
    qf::write_report_tail(out);
    file.commit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: html_report_sample DIR\n");
        return 2;
    }
    // A failure while writing ends in a message and status 3, apart from status 2 for wrong usage.
    // The pages are written one after the other, so a failure in the second comes after the first
    // was committed.
    try {
        write_sample(std::string(argv[1]) + "/sample.html");
        write_large(std::string(argv[1]) + "/large.html");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "html_report_sample: error: %s\n", e.what());
        return 3;
    }
    return 0;
}
