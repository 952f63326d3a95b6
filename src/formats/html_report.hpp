#pragma once
// The HTML report of a ledger: one self-contained HTML5 file (inline CSS, an inline SVG chart, no
// script and no reference to anything outside it), written in pieces to a sink so that the page is
// never held whole. Every text from the ledger is escaped; bidirectional and other control
// characters are shown as visible "U+XXXX" marks, so that no text can reorder or restyle the page.
//
// Order of calls: write_report_head, then for each block shown write_changes_head, its
// write_record_change calls and write_changes_tail, then write_report_tail.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Receives the page in order.
using HtmlSink = std::function<void(std::string_view)>;

struct ReportBadBlock {
    std::size_t number = 0;
    std::string reason;  // e.g. "its stored digest does not match"
};

// What validating the ledger found.
struct ReportVerification {
    std::vector<ReportBadBlock> bad_blocks;
    std::string checkpoint;  // the checkpoint's state in words: "none", "verified: signs block 12", or its fault
    std::vector<std::string> key_ids;  // one line each: the keys of the cells and of the checkpoint; empty: none
    std::size_t errors = 0;
};

// One block of the list and the chart.
struct ReportBlock {
    std::size_t number = 0;  // 1 for the genesis block
    std::string time;        // ISO 8601 UTC, or the ledger's text when it has no such form
    std::string comment;
    std::size_t records = 0;
    std::string digest;      // in full
    bool bad = false;
};

// One cell of a change as shown.
struct ReportCell {
    std::string_view text;
    bool changed = false;    // highlighted
    bool encrypted = false;  // shown as "encrypted" in place of its text
};

// One changed record: its cells in the older snapshot (removed, changed, header) and in the newer
// (added, changed, header).
struct ReportChange {
    enum class Kind { header, added, removed, changed };
    Kind kind = Kind::changed;
    std::size_t old_row = 0;  // 1-based record numbers, header = 1; 0 when absent
    std::size_t new_row = 0;
    std::vector<ReportCell> old_cells;
    std::vector<ReportCell> new_cells;
};

// Counts shown above a block's changes.
struct ReportChangeCounts {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t changed = 0;
};

// Starts the page: title, verification result, the chart of records per block and the block list.
void write_report_head(const HtmlSink& out, std::string_view title, const ReportVerification& verification,
                       const std::vector<ReportBlock>& blocks);

// Opens the section of `block`'s changes; `columns` are the names of its snapshot's columns.
void write_changes_head(const HtmlSink& out, const ReportBlock& block, const ReportChangeCounts& counts,
                        const std::vector<std::string_view>& columns);

// One change within the open section.
void write_record_change(const HtmlSink& out, const ReportChange& change);

// Closes the section; `not_shown` changes were left out (noted when not 0).
void write_changes_tail(const HtmlSink& out, std::size_t not_shown = 0);

// Ends the page.
void write_report_tail(const HtmlSink& out);

// Appends `text` escaped for HTML text or a quoted attribute value: & < > " ' as character
// references; bidi controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), C0 controls
// other than TAB and LF, DEL and C1 controls as a visible mark "U+XXXX" (in `ctl` spans outside
// attributes); each byte that is not well-formed UTF-8 as U+FFFD.
void append_html_escaped(std::string& out, std::string_view text, bool in_attribute = false);

}  // namespace qf
