#include "formats/record_pairing.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A snapshot as lines of raw CSV, each with its line end, so that histories can change bytes that do
// not change fields (quoting, line ends) as well as fields.
struct Lines {
    std::vector<std::string> lines;

    std::string text() const {
        std::string out;
        for (const std::string& line : lines) {
            out += line;
        }
        return out;
    }
};

std::string random_field(std::mt19937& rng) {
    static const std::vector<std::string> pool = {"", "1", "2", "3", "a", "b", "a,b", "x\"y", "line\nbreak", "q"};
    return pool[rng() % pool.size()];
}

// One record in raw form: fields quoted when they must be and now and then when they need not be.
std::string random_record(std::mt19937& rng, std::size_t fields) {
    std::string out;
    for (std::size_t i = 0; i < fields; ++i) {
        const std::string f = i == 0 ? std::to_string(rng() % 6) : random_field(rng);
        const bool must = f.find_first_of(",\"\n\r") != std::string::npos;
        if (i > 0) {
            out += ',';
        }
        if (must || rng() % 5 == 0) {
            out += '"';
            for (const char c : f) {
                out += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            out += '"';
        } else {
            out += f;
        }
    }
    // Now and then bytes the reader takes leniently: text after a closing quote, a bare quote.
    if (rng() % 12 == 0) {
        out += rng() % 2 == 0 ? "\"z\"w" : "a\"b";
    }
    return out;
}

std::string random_end(std::mt19937& rng) {
    static const char* ends[] = {"\n", "\n", "\n", "\r\n", "\r"};
    return ends[rng() % 5];
}

// The next snapshot: a few edits of fields, bytes, order, records and the header.
Lines mutate(std::mt19937& rng, Lines s) {
    for (unsigned step = rng() % 5; step > 0; --step) {
        const std::size_t n = s.lines.size();
        const std::size_t r = n > 1 ? 1 + rng() % (n - 1) : 0;
        switch (rng() % 11) {
        case 0:
        case 1:
            if (r > 0) {
                s.lines[r] = random_record(rng, 2 + rng() % 3) + random_end(rng);
            }
            break;
        case 2:
            if (r > 0) {
                std::swap(s.lines[r], s.lines[1 + rng() % (n - 1)]);
            }
            break;
        case 3:
            if (r > 0) {
                s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(r));
            }
            break;
        case 4:
            s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(n > 0 ? 1 + rng() % n : 0),
                           random_record(rng, 3) + random_end(rng));
            break;
        case 5:  // the same fields, another line end
            if (r > 0 && s.lines[r].back() == '\n') {
                const bool crlf = s.lines[r].size() > 1 && s.lines[r][s.lines[r].size() - 2] == '\r';
                s.lines[r].resize(s.lines[r].size() - (crlf ? 2 : 1));
                s.lines[r] += crlf ? "\n" : "\r\n";
            }
            break;
        case 6:  // an empty line, a record without fields
            s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(n > 0 ? 1 + rng() % n : 0), "\n");
            break;
        case 7:  // the header: a column in front of the key, renamed, or quoted
            if (n > 0) {
                static const char* headers[] = {"id,v,w\n", "v,id,w\n", "\"id\",v,w\n", "id,v,w\r\n", "k,v\n"};
                s.lines[0] = headers[rng() % 5];
            }
            break;
        case 8:  // the last line loses its line end, or an open quote takes the rest
            if (n > 1) {
                std::string& last = s.lines.back();
                if (rng() % 3 == 0) {
                    last = "7,\"open\nquote";
                } else {
                    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) {
                        last.pop_back();
                    }
                }
            }
            break;
        case 9:
            if (n > 0 && rng() % 4 == 0) {
                s.lines.clear();
            }
            break;
        default:  // a duplicate of a record, bytes and all
            if (r > 0) {
                s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(r), s.lines[r]);
            }
            break;
        }
    }
    // Mostly, only the last line runs to the end without a line end; now and then one in the middle
    // joins the next line.
    for (std::size_t i = 0; i + 1 < s.lines.size(); ++i) {
        const std::string& line = s.lines[i];
        if ((line.empty() || (line.back() != '\n' && line.back() != '\r') || line.find("open") != std::string::npos) &&
            rng() % 8 != 0) {
            s.lines[i] = "9,fixed\n";
        }
    }
    return s;
}

struct Seen {
    std::vector<std::string> changes;
    std::string summary;
};

std::string describe(const qf::RecordChange& c, const std::vector<std::string>& fields_a,
                     const std::vector<std::string>& fields_b) {
    std::string out = std::to_string(static_cast<int>(c.kind)) + " " + (c.key ? "k=" + std::string(*c.key) : "-") +
                      " " + std::to_string(c.old_row) + ">" + std::to_string(c.new_row) + " [";
    for (const std::size_t col : c.columns) {
        out += std::to_string(col) + ";";
    }
    out += "] ";
    for (const auto& f : fields_a) {
        out += f + "|";
    }
    out += " / ";
    for (const auto& f : fields_b) {
        out += f + "|";
    }
    return out;
}

std::string summary_text(const qf::KeyedDiffSummary& s) {
    std::string out = std::to_string(s.added) + " " + std::to_string(s.removed) + " " + std::to_string(s.changed) +
                      " " + std::to_string(s.unchanged) + " " + (s.header_changed ? "h" : "-");
    for (std::size_t i = 0; i < s.cells_changed.size(); ++i) {
        out += " " + s.column_names[i] + "=" + std::to_string(s.cells_changed[i]);
    }
    return out;
}

std::vector<std::string> fields_of(const qf::CsvRecord* r) {
    std::vector<std::string> out;
    for (std::size_t i = 0; r != nullptr && i < r->size(); ++i) {
        out.emplace_back(r->field(i));
    }
    return out;
}

std::vector<std::string> fields_of(const qf::CsvTable& t, std::size_t row) {
    std::vector<std::string> out;
    for (std::size_t i = 0; row > 0 && i < t.fields(row - 1); ++i) {
        out.emplace_back(t.field(row - 1, i));
    }
    return out;
}

// Cells "E<n>:<text>" stand for encrypted values that reveal as "<text>".
std::string reveal(std::string_view cell) {
    if (cell.starts_with("E") && cell.find(':') != std::string_view::npos) {
        return std::string(cell.substr(cell.find(':') + 1));
    }
    return std::string(cell);
}

// Over generated histories, pairing from the bytes gives what match_records and records_equal give on
// the tables read whole, and diff_paired what diff_keyed gives, under each kind of key.
TEST(PairRecords, AgreesWithTheTablesReadWhole) {
    const std::vector<qf::KeyColumn> keys = {std::nullopt, std::string("id"), std::string("v")};
    for (const qf::KeyColumn& key : keys) {
        for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " key " + key.value_or("(first)"));
            std::mt19937 rng(seed);
            Lines lines{{"id,v,w\n"}};
            for (int i = 0; i < 10; ++i) {
                lines.lines.push_back(random_record(rng, 3) + "\n");
            }
            qf::SnapshotRecords older;
            qf::SnapshotRecords newer;
            qf::RecordPairing pairing;
            std::string previous_text;
            for (int block = 0; block < 150; ++block) {
                const std::string text = lines.text();
                SCOPED_TRACE("after " + previous_text + " comes " + text);
                std::swap(older, newer);
                qf::pair_records(older, text, "block", key, newer, pairing);
                const qf::CsvTable a = qf::read_table(previous_text, "a");
                const qf::CsvTable b = qf::read_table(text, "b");
                ASSERT_EQ(newer.size(), b.size());
                std::vector<std::uint32_t> want = qf::match_records(a, b, key);
                ASSERT_EQ(pairing.partner, want);
                ASSERT_EQ(pairing.equal.size(), b.size());
                if (b.size() > 0) {
                    ASSERT_EQ(pairing.equal[0], a.size() > 0 && a.records_equal(0, b, 0));
                }
                for (std::size_t r = 1; r < b.size(); ++r) {
                    ASSERT_EQ(pairing.equal[r], want[r] != qf::k_no_partner && a.records_equal(want[r], b, r)) << r;
                }
                for (const bool with_plain : {false, true}) {
                    const qf::CellText plain = with_plain ? qf::CellText(reveal) : qf::CellText();
                    Seen whole;
                    Seen paired;
                    std::string fails_whole;
                    std::string fails_paired;
                    try {
                        whole.summary = summary_text(qf::diff_keyed(
                            a, b, key,
                            [&](const qf::RecordChange& c, const qf::CsvTable& x, const qf::CsvTable& y) {
                                whole.changes.push_back(describe(c, fields_of(x, c.old_row), fields_of(y, c.new_row)));
                            },
                            plain));
                    } catch (const std::runtime_error& e) {
                        fails_whole = e.what();
                    }
                    try {
                        paired.summary = summary_text(qf::diff_paired(
                            older, newer, pairing, key, "a", "b",
                            [&](const qf::RecordChange& c, const qf::CsvRecord* x, const qf::CsvRecord* y) {
                                paired.changes.push_back(describe(c, fields_of(x), fields_of(y)));
                            },
                            plain));
                    } catch (const std::runtime_error& e) {
                        fails_paired = e.what();
                    }
                    ASSERT_EQ(fails_paired, fails_whole);
                    ASSERT_EQ(paired.changes, whole.changes);
                    ASSERT_EQ(paired.summary, whole.summary);
                }
                previous_text = text;
                lines = mutate(rng, lines);
                // Now and then a cell that encrypts the same text anew.
                if (lines.lines.size() > 2 && rng() % 3 == 0) {
                    lines.lines[1] = "E" + std::to_string(rng() % 3) + ":same,v,w\n";
                }
            }
        }
    }
}

// A record that the reader refuses fails with the message that reading the whole snapshot gives,
// naming its line in the snapshot, also when the records before it are taken by their bytes.
TEST(PairRecords, FailsAsReadingTheWholeSnapshotDoes) {
    qf::SnapshotRecords older;
    qf::SnapshotRecords newer;
    qf::RecordPairing pairing;
    qf::pair_records(older, "id,v\n1,a\n2,b\n", "block 1", std::nullopt, newer, pairing);
    std::swap(older, newer);
    const std::string bad = "id,v\n1,a\n2,b\n3," + std::string(qf::k_max_field_chars + 1, 'x') + "\n";
    std::string whole;
    try {
        qf::read_table(bad, "block 2");
    } catch (const std::runtime_error& e) {
        whole = e.what();
    }
    ASSERT_FALSE(whole.empty());
    try {
        qf::pair_records(older, bad, "block 2", std::nullopt, newer, pairing);
        FAIL() << "an over-long field was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), whole);
    }
}

}  // namespace
