// The chain's reading rules: blocks, fields, the separator rule and uncovered elements.
#include "formats/chain_walk.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <utility>

namespace qf {
namespace {

// The fields of a block, in the order ChainCheck::fields holds them.
constexpr std::array<std::string_view, 4> k_field_names = {k_hash_name, k_csv_name, k_comment_name, k_datetime_name};

// "/Quillfen/block[2]/csv[1]"; a path deeper than a line can show keeps its root and its last steps.
std::string spell_path(const ChainCheck::PathStep* step) {
    constexpr std::size_t k_steps_shown = 8;
    std::vector<const std::string*> steps;
    for (; step != nullptr; step = step->parent.get()) {
        steps.push_back(&step->step);
    }
    std::string path;
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (i + 1 != steps.size() && i >= k_steps_shown) {
            if (i + 2 == steps.size()) {
                path.append("/...");
            }
            continue;
        }
        path.append("/").append(*steps[i]);
    }
    return path;
}

// A path of a deeply nested element is freed step by step: freeing it whole would recurse once per step.
void release_path(std::shared_ptr<ChainCheck::PathStep>& step) {
    while (step && step.use_count() == 1) {
        std::shared_ptr<ChainCheck::PathStep> parent = std::move(step->parent);
        step = std::move(parent);
    }
    step.reset();
}

// Megabytes (10^6 bytes), to the nearest.
std::size_t megabytes(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 500'000) / 1'000'000); }

void report_reading(const ChainCheck& chain) {
    // A file under half a megabyte still counts one, so that its share read can be shown.
    const std::size_t total =
        chain.file_size == 0 ? 0 : std::max({megabytes(chain.file_size), megabytes(chain.bytes_read), std::size_t{1}});
    const std::size_t done = chain.file_size != 0 && chain.bytes_read >= chain.file_size ? total
                                                                                         : megabytes(chain.bytes_read);
    const std::size_t blocks = chain.stored_hashes.size();
    (*chain.progress)({"reading blocks", "MB", done, total, blocks, blocks == 1 ? "block" : "blocks"});
}

}  // namespace

void ChainCheck::start_element(std::string_view name, std::span<const char* const>) {
    ++depth;
    bool is_field = false;
    if (depth == 2 && name == k_block_name) {
        in_block = true;
        ++position;
        seen.fill(false);
    } else if (depth == 3 && in_block) {
        for (std::size_t f = 0; f < k_field_names.size(); ++f) {
            if (name == k_field_names[f] && !seen[f]) {
                seen[f] = true;
                fields[f].clear();
                if (name == k_csv_name && recompute) {
                    csv_digest.emplace(previous_hash);
                }
                capturing = static_cast<int>(f);
                is_field = true;
            }
        }
    } else if (depth == 4) {
        // A field's text ends at its first child.
        capturing = -1;
    }
    Frame frame;
    if (frames.empty()) {
        frame.path = std::make_shared<PathStep>(PathStep{std::string(name), nullptr});
    } else {
        auto& children = frames.back().children;
        auto it = children.find(name);
        if (it == children.end()) {
            it = children.emplace(std::string(name), 0).first;
        }
        frame.path = std::make_shared<PathStep>(
            PathStep{std::string(name) + "[" + std::to_string(++it->second) + "]", frames.back().path});
    }
    // The root is not one of its own descendants, so it is never the element taken.
    LastSeen* last = depth < 2 ? nullptr : name == k_csv_name ? &last_csv : name == k_hash_name ? &last_hash : nullptr;
    if (last != nullptr) {
        last->found = true;
        last->field_of = is_field ? position : 0;
        last->where = frame.path;
    }
    frames.push_back(std::move(frame));
}

ChainCheck::~ChainCheck() {
    release_path(last_csv.where);
    release_path(last_hash.where);
    while (!frames.empty()) {
        release_path(frames.back().path);
        frames.pop_back();
    }
}

void ChainCheck::end_element() {
    release_path(frames.back().path);
    frames.pop_back();
    if (depth == 3) {
        capturing = -1;
    } else if (depth == 2 && in_block) {
        in_block = false;
        for (std::size_t f = 0; f < k_field_names.size() && missing.empty(); ++f) {
            if (!seen[f]) {
                missing = "cannot " + std::string(action) + " ledger '" + filename + "': block " +
                          std::to_string(position) + " has no <" + std::string(k_field_names[f]) + "> element";
            }
        }
        if (missing.empty() && recompute) {
            std::string recomputed = csv_digest->finish(fields[2], fields[3]);
            // The digest's input joins the texts with " | " unescaped: only when it splits one way
            // does the digest bind each text.
            const std::string separator_in(find_split_fault(fields[2], fields[3]));
            const bool bad = fields[0] != recomputed || !separator_in.empty();
            if (bad) {
                found.push_back({position, fields[3], fields[0], recomputed, separator_in});
            }
            if (visit != nullptr) {
                ChainBlock block{position, fields[1], fields[2], fields[3], fields[0], recomputed, bad, separator_in};
                stopped = !(*visit)(block);
            }
            // The stored hash is carried on, so one edit is counted once, at the block it breaks.
            previous_hash = fields[0];
        }
        if (position == watch) {
            watched_hash = fields[0];
        }
        last_stored_hash = fields[0];
        stored_hashes.push_back(fields[0]);
        if (progress != nullptr) {
            report_reading(*this);
        }
    }
    --depth;
}

void ChainCheck::read_through(std::uint64_t bytes, std::uint64_t size) {
    bytes_read = bytes;
    file_size = size;
    if (progress != nullptr) {
        report_reading(*this);
    }
}

void ChainCheck::text(std::string_view piece) {
    if (capturing < 0 || depth != 3) {
        return;
    }
    // A block's csv text is hashed as it comes, while the piece is in cache; only a visitor keeps it.
    if (capturing == 1) {
        if (csv_digest) {
            csv_digest->add_csv(piece);
        }
        if (csv_unseen()) {
            return;
        }
        if (csv_pieces != nullptr && (csv_pieces_of == 0 || position == csv_pieces_of)) {
            (*csv_pieces)(piece);
            return;
        }
    }
    fields[static_cast<std::size_t>(capturing)].append(piece);
}

ChainState ChainCheck::state(bool lenient) {
    // A block lacking a field fails the whole check, but only once the document has been read
    // whole, so that a document that is not well-formed is reported as such.
    ChainState chain;
    if (!lenient) {
        if (!missing.empty()) {
            fail(missing);
        }
        chain.bad = std::move(found);
    }
    chain.blocks = position;
    chain.watched_hash = std::move(watched_hash);
    chain.last_hash = last_stored_hash;
    chain.stored_hashes = std::move(stored_hashes);
    for (LastSeen* last : {&last_csv, &last_hash}) {
        if (last->found && (last->field_of == 0 || last->field_of != position)) {
            const std::string_view name = last == &last_csv ? k_csv_name : k_hash_name;
            chain.uncovered.push_back({std::string(name), spell_path(last->where.get())});
        }
    }
    return chain;
}

ChainState read_chain(const std::string& ledger_filename, std::size_t watch, const ProgressSink& progress) {
    ChainCheck chain(ledger_filename, watch);
    chain.progress = progress ? &progress : nullptr;
    read_ledger(ledger_filename, chain);
    return chain.state();
}

ChainState walk_chain(const std::string& ledger_filename, std::string_view action, const ChainVisitor& visit,
                      std::size_t watch, const ProgressSink& progress, const CsvPieces* pieces,
                      std::size_t pieces_of) {
    ChainCheck chain(ledger_filename, watch);
    chain.action = action;
    chain.visit = &visit;
    chain.progress = progress ? &progress : nullptr;
    chain.csv_pieces = pieces;
    chain.csv_pieces_of = pieces_of;
    read_ledger(ledger_filename, chain);
    return chain.state();
}

}  // namespace qf
