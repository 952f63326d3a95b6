#pragma once
// A newer snapshot read as it streams past, beside an older snapshot held whole: each run of its
// records stored byte for byte as a run of the older's is a view of the older text, so that only
// the records that differ take memory of their own.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A text held as pieces in order. Each piece ends where a record of the whole text ends (as
// csv_record_end reads the whole text), so that the records can be read piece by piece.
struct TextPieces {
    std::vector<std::string_view> pieces;  // views of the older text or of `owned`
    std::size_t size = 0;                  // bytes of all the pieces
    std::unique_ptr<std::string> owned;    // the bytes that are not the older text's

    // One piece: `text`, which must outlive the pieces.
    static TextPieces of(std::string_view text);
    // Makes the text one piece held in `owned`.
    void join();
};

// Takes a text in pieces as they come (any split) and keeps it as TextPieces beside `older`.
// Where the text goes on as the older text at the same place, nothing is copied; where it differs,
// its records are kept until one of them is found again in the older text near where the text
// left it (moved a few records, or the same record a few records on), and the text is then
// followed from there. A text in another order is kept whole, at little more cost than a copy.
class FollowedText {
public:
    // `older` must outlive the pieces; `room` is reserved for the bytes kept (memory not used is not taken).
    FollowedText(std::string_view older, std::size_t room);
    void add(std::string_view piece);
    // The text added, once it is complete.
    TextPieces finish();

private:
    struct Run {
        bool older;  // a view of the older text, else of the bytes kept
        std::size_t begin;
        std::size_t size;
    };
    std::size_t record_end(std::size_t index);  // of the older text's record `index`, or npos past its end
    std::size_t record_begin(std::size_t index) { return index == 0 ? 0 : record_end(index - 1); }
    void take(std::string_view piece);  // add() without counting the bytes
    void push_run(bool older, std::size_t begin, std::size_t size);
    void diverge(std::size_t at);  // the text left the older at byte `at` of the older text
    // Takes the complete records kept; when one is found in the older text, follows it from there
    // and puts the bytes after that record into `rest`, to be added again, and returns true.
    bool cut_records(std::string& rest);
    bool find_again(std::string_view record, std::size_t& index);

    std::string_view older_;
    std::vector<std::size_t> ends_;  // the older text's record ends, from its first record, as far as read
    std::unique_ptr<std::string> kept_;
    std::vector<Run> runs_;
    std::size_t size_ = 0;
    bool following_ = true;
    std::size_t at_ = 0;           // following: the byte of the older text that comes next
    std::size_t run_begin_ = 0;    // following: where the run alike began in the older text, a record's start
    std::size_t settled_end_ = 0;  // following: the end of the records known to be the text's
    std::size_t run_record_ = 0;   // following: the index of the record that ends next
    std::size_t kept_begin_ = 0;   // keeping: where the records kept since the text left the older begin
    std::size_t record_at_ = 0;    // keeping: where the record being read begins in the bytes kept
    std::size_t left_at_ = 0;      // keeping: the older's record where the text left it
    std::size_t expected_ = 0;     // keeping: the older's record that a changed record stands for
    std::size_t line_ends_ = 0;    // keeping: times the record being read was looked at and found open
    bool settled_ = false;         // keeping for good: a record too long to look for
};

}  // namespace qf
