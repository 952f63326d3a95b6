/*
 * Builds the ledger report as HTML text and hands it to a sink in pieces. The writers fill a local
 * string through the append_ helpers, and titles, names and cell texts pass through
 * append_html_escaped on their way in. Nothing is kept between calls: elements that one call
 * leaves open are closed by a later one, so the order of calls alone makes the markup nest. The
 * sink gets a view of a string that is cleared or destroyed afterwards, so it has to copy whatever
 * it keeps.
 */
#include "formats/html_report.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <charconv>

namespace qf {
namespace {

// Stops inside the open title element, which k_style closes once the escaped title has been added.
// The policy lets the browser apply inline styles and load or run nothing else, so a script, font
// or image added to the page stays blocked until this text changes too.
constexpr std::string_view k_page_start = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

// Cells use pre-wrap because append_html_escaped lets TAB and LF through, which would otherwise
// collapse into a space, and isolate so that right-to-left text in one cell does not affect its
// neighbours.
constexpr std::string_view k_style = R"(</title>
<style>
body{font-family:sans-serif;margin:1.5em;color:#111;background:#fff}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #bbb;padding:.15em .4em;text-align:left;vertical-align:top;white-space:pre-wrap;unicode-bidi:isolate}
th{background:#eee}
code{font-family:monospace;word-break:break-all}
.ok{color:#060}
.bad,.bad td{color:#a00;font-weight:bold}
tr.bad{background:#fdd}
.ctl{border:1px solid #c60;color:#c60;font-size:.8em;padding:0 .1em}
.enc{font-style:italic;color:#666}
tr.add{background:#e6ffe6}
tr.del{background:#ffe6e6}
tr.old{background:#fff5e6}
tr.new{background:#eef6ff}
td.chg{background:#ffd54f;font-weight:bold}
svg{max-width:100%;height:auto;border:1px solid #bbb}
.bar{fill:#4a78b0}
.barbad{fill:#c00}
.axis{font:12px sans-serif;fill:#333}
</style>
</head>
<body>
)";

// Bars stand on y = 10 + 200 = 210. The viewBox and the label positions in append_chart are
// literals that fit these three values, so a change here needs a matching change there.
constexpr double k_chart_width = 1000;
constexpr double k_chart_height = 200;
constexpr double k_chart_top = 10;

bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

bool is_shown_as_mark(char32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp);
}

void append_number(std::string& out, std::size_t n) { out.append(std::to_string(n)); }

// Two decimals at most, for SVG coordinates.
void append_coordinate(std::string& out, double v) {
    // Chart values stay within about 1000 in size, so the longest text is seven characters, such
    // as -200.00. to_chars ignores the locale, and SVG needs the point as decimal separator.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2).ptr;
    out.append(text, end);
}

void append_chart(std::string& out, const std::vector<ReportBlock>& blocks) {
    // Starting at 1 keeps the division below valid when no block has a record.
    std::size_t most = 1;
    for (const ReportBlock& b : blocks) {
        most = std::max(most, b.records);
    }
    const double width = blocks.empty() ? k_chart_width : k_chart_width / static_cast<double>(blocks.size());
    const double base = k_chart_top + k_chart_height;
    std::string sound;
    std::string bad;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::string& path = blocks[i].bad ? bad : sound;
        const double height = k_chart_height * static_cast<double>(blocks[i].records) / static_cast<double>(most);
        // With 4 blocks and a largest count of 10, the block at index 1 with 5 records has width
        // 250 and height 100 and gives M250.00 210.00v-100.00h225.00V210.00z.
        path += 'M';
        append_coordinate(path, width * static_cast<double>(i));
        path += ' ';
        append_coordinate(path, base);
        path += 'v';
        // Negative because y grows downwards in SVG. A block without records still gets a bar one
        // unit high, so it stays visible.
        append_coordinate(path, -std::max(height, 1.0));
        path += 'h';
        // A tenth of the slot is left as a gap. The floor of 0.1 takes over beyond 9000 blocks,
        // where 0.9 of a slot would be thinner than that.
        append_coordinate(path, std::max(width * 0.9, 0.1));
        path += "V";
        append_coordinate(path, base);
        path += 'z';
    }
    out += "<svg id=\"chart\" viewBox=\"-60 0 1070 240\" role=\"img\" "
           "aria-labelledby=\"chart-title\"><title id=\"chart-title\">Records per block</title>\n";
    if (!sound.empty()) {
        out += "<path class=\"bar\" d=\"" + sound + "\"/>\n";
    }
    if (!bad.empty()) {
        out += "<path class=\"barbad\" d=\"" + bad + "\"/>\n";
    }
    out += "<text class=\"axis\" x=\"-8\" y=\"20\" text-anchor=\"end\">";
    append_number(out, most);
    out += "</text><text class=\"axis\" x=\"-8\" y=\"210\" text-anchor=\"end\">0</text>";
    if (!blocks.empty()) {
        out += "<text class=\"axis\" x=\"0\" y=\"230\">block ";
        append_number(out, blocks.front().number);
        out += "</text><text class=\"axis\" x=\"1000\" y=\"230\" text-anchor=\"end\">block ";
        append_number(out, blocks.back().number);
        out += "</text>";
    }
    out += "</svg>\n";
}

// The verdict follows v.errors alone; the bad_blocks list fills its own row and has no say in it.
// The block total comes from the caller because v does not hold it.
void append_verification(std::string& out, const ReportVerification& v, std::size_t blocks) {
    out += "<section id=\"verification\">\n<h2>Verification</h2>\n";
    if (v.errors == 0) {
        out += "<p id=\"verdict\" class=\"ok\">Intact: 0 errors</p>\n";
    } else {
        out += "<p id=\"verdict\" class=\"bad\">Not intact: ";
        append_number(out, v.errors);
        out += v.errors == 1 ? " error</p>\n" : " errors</p>\n";
    }
    out += "<table>\n<tr><th>Blocks</th><td>";
    append_number(out, blocks);
    out += "</td></tr>\n<tr><th>Bad blocks</th><td id=\"bad-blocks\">";
    if (v.bad_blocks.empty()) {
        out += "none";
    }
    for (const ReportBadBlock& bad : v.bad_blocks) {
        out += "<div class=\"bad\">block ";
        append_number(out, bad.number);
        out += ": ";
        append_html_escaped(out, bad.reason);
        out += "</div>";
    }
    out += "</td></tr>\n<tr><th>Checkpoint</th><td id=\"checkpoint\">";
    append_html_escaped(out, v.checkpoint);
    out += "</td></tr>\n<tr><th>Encryption key</th><td id=\"key-id\">";
    if (v.key_ids.empty()) {
        out += "none";
    }
    for (const std::string& key : v.key_ids) {
        out += "<div>";
        append_html_escaped(out, key);
        out += "</div>";
    }
    out += "</td></tr>\n</table>\n</section>\n";
}

// Bad blocks are told apart by the status word as well as by colour. The id is built from the
// block number, so it is unique only while the numbers are.
void append_block_row(std::string& out, const ReportBlock& b) {
    out += "<tr id=\"block-";
    append_number(out, b.number);
    out += b.bad ? "\" class=\"bad\"><td>" : "\"><td>";
    append_number(out, b.number);
    out += "</td><td>";
    append_html_escaped(out, b.time);
    out += "</td><td>";
    append_number(out, b.records);
    out += "</td><td><code>";
    append_html_escaped(out, b.digest);
    out += "</code></td><td>";
    append_html_escaped(out, b.comment);
    out += b.bad ? "</td><td class=\"status\">bad</td></tr>\n" : "</td><td class=\"status\">ok</td></tr>\n";
}

void append_cells(std::string& out, const std::vector<ReportCell>& cells) {
    for (const ReportCell& cell : cells) {
        out += cell.changed ? "<td class=\"chg\">" : "<td>";
        // The cell's text is not written at all, so nothing of it reaches the page; a changed cell
        // is still highlighted.
        if (cell.encrypted) {
            out += "<span class=\"enc\">encrypted</span>";
        } else {
            append_html_escaped(out, cell.text);
        }
        out += "</td>";
    }
}

// css and mark go into the markup unescaped, so they must be fixed strings, as the ones from
// write_record_change are.
void append_change_row(std::string& out, std::string_view css, std::string_view mark, std::size_t row,
                       const std::vector<ReportCell>& cells) {
    out += "<tr class=\"";
    out += css;
    out += "\"><td>";
    out += mark;
    out += "</td><td>";
    append_number(out, row);
    out += "</td>";
    append_cells(out, cells);
    out += "</tr>\n";
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text, bool in_attribute) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Printable ASCII takes this short path. Control characters and DEL fall through to the
        // decoder, where is_shown_as_mark sorts them out.
        if (byte >= 0x20 && byte < 0x7F) {
            switch (byte) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(static_cast<char>(byte)); break;
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        // No well-formed sequence starts here. Only one byte is skipped, so three stray bytes give
        // three replacement characters, and a valid character right after a stray byte is kept.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = next_code_point(text, next);
        if (is_shown_as_mark(cp)) {
            // An attribute value cannot hold elements, so there the mark is the bare name.
            out += in_attribute ? "" : "<span class=\"ctl\">";
            out += code_point_name(cp);
            out += in_attribute ? "" : "</span>";
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
}

void write_report_head(const HtmlSink& out, std::string_view title, const ReportVerification& verification,
                       const std::vector<ReportBlock>& blocks) {
    std::string page(k_page_start);
    append_html_escaped(page, title);
    page += k_style;
    page += "<h1>";
    append_html_escaped(page, title);
    page += "</h1>\n";
    append_verification(page, verification, blocks.size());
    page += "<section id=\"records-chart\">\n<h2>Records per block</h2>\n";
    append_chart(page, blocks);
    page += "</section>\n";
    out(page);
    page.clear();
    page += "<section id=\"blocks\">\n<h2>Blocks</h2>\n<table id=\"block-list\">\n<thead><tr><th>Block</th>"
            "<th>Time (UTC)</th><th>Records</th><th>Digest (SHA-256)</th><th>Comment</th><th>Status</th></tr>"
            "</thead>\n<tbody>\n";
    for (const ReportBlock& b : blocks) {
        append_block_row(page, b);
        // Checked after each row, so a piece holds at most 65536 bytes plus one row, and the
        // string stays small however long the block list is.
        if (page.size() >= 1 << 16) {
            out(page);
            page.clear();
        }
    }
    // The changes section stays open here; write_report_tail closes it.
    page += "</tbody>\n</table>\n</section>\n<section id=\"changes\">\n<h2>Changes</h2>\n";
    out(page);
}

void write_changes_head(const HtmlSink& out, const ReportBlock& block, const ReportChangeCounts& counts,
                        const std::vector<std::string_view>& columns) {
    std::string page = "<section class=\"block-changes\" id=\"changes-";
    append_number(page, block.number);
    page += "\">\n<h3>Block ";
    append_number(page, block.number);
    page += block.bad ? " <span class=\"bad\">(bad)</span>" : "";
    page += "</h3>\n<p>";
    append_html_escaped(page, block.time);
    page += " \xE2\x80\x94 ";
    append_html_escaped(page, block.comment);
    page += "</p>\n<p class=\"counts\">";
    append_number(page, counts.added);
    page += " added, ";
    append_number(page, counts.removed);
    page += " removed, ";
    append_number(page, counts.changed);
    page += " changed</p>\n<table>\n<thead><tr><th></th><th>Row</th>";
    for (const std::string_view name : columns) {
        page += "<th>";
        append_html_escaped(page, name);
        page += "</th>";
    }
    page += "</tr></thead>\n<tbody>\n";
    out(page);
}

void write_record_change(const HtmlSink& out, const ReportChange& change) {
    std::string page;
    // An added or removed record has one side only and takes one row; the other two kinds take
    // two, old above new. Nothing is compared here: highlighting rests on the cells' changed
    // flags.
    switch (change.kind) {
    case ReportChange::Kind::added:
        append_change_row(page, "add", "added", change.new_row, change.new_cells);
        break;
    case ReportChange::Kind::removed:
        append_change_row(page, "del", "removed", change.old_row, change.old_cells);
        break;
    case ReportChange::Kind::changed:
    case ReportChange::Kind::header: {
        const bool header = change.kind == ReportChange::Kind::header;
        append_change_row(page, "old", header ? "header was" : "was", change.old_row, change.old_cells);
        append_change_row(page, "new", header ? "header now" : "now", change.new_row, change.new_cells);
        break;
    }
    }
    out(page);
}

void write_changes_tail(const HtmlSink& out, std::size_t not_shown) {
    std::string page = "</tbody>\n</table>\n";
    if (not_shown > 0) {
        page += "<p class=\"more\">";
        append_number(page, not_shown);
        page += not_shown == 1 ? " more change not shown</p>\n" : " more changes not shown</p>\n";
    }
    page += "</section>\n";
    out(page);
}

void write_report_tail(const HtmlSink& out) { out("</section>\n</body>\n</html>\n"); }

}  // namespace qf
