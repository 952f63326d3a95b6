// The signed-note and checkpoint readers on any bytes: they never crash, and a note they accept
// is written back into one that reads as the same note.
#include "formats/signed_note.hpp"
#include "fuzz_support.hpp"
#include "formats/checkpoint.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string fault;
    const std::optional<qf::SignedNote> note = qf::parse_signed_note(bytes, fault);
    // Fails in both directions: a refusal with an empty fault, and an accepted note that still
    // left text in fault.
    QF_FUZZ_CHECK(note.has_value() == fault.empty(), "a refusal says why, an acceptance says nothing");
    if (!note) {
        return 0;
    }
    QF_FUZZ_CHECK(!note->signatures.empty() && note->signatures.size() <= qf::k_max_note_signatures);
    QF_FUZZ_CHECK(note->text.ends_with('\n'), "the text keeps its final newline");
    std::string again_fault;
    // The bytes may differ from the input; what must survive is the parsed note, so the comparison
    // is made on fields.
    const std::optional<qf::SignedNote> again = qf::parse_signed_note(qf::format_signed_note(*note), again_fault);
    QF_FUZZ_CHECK(again.has_value(), "a written note reads back", again_fault);
    // The signature counts are compared before the loop, which indexes both lists with the same i.
    QF_FUZZ_CHECK(again->text == note->text && again->signatures.size() == note->signatures.size(),
                  "a written note reads back the same");
    for (std::size_t i = 0; i < note->signatures.size(); ++i) {
        QF_FUZZ_CHECK(again->signatures[i].key_name == note->signatures[i].key_name &&
                      again->signatures[i].key_id == note->signatures[i].key_id &&
                      again->signatures[i].signature == note->signatures[i].signature);
    }
    std::string text_fault;
    // Most notes need not be checkpoints, so a refusal here is no failure and text_fault is not
    // examined.
    const std::optional<qf::CheckpointState> state = qf::parse_checkpoint_text(note->text, text_fault);
    if (state) {
        // Rebuilding the text from the parsed state must give the very same bytes, so two
        // different texts cannot both be accepted for one state.
        QF_FUZZ_CHECK(qf::checkpoint_text(*state) == note->text, "a checkpoint text is read in one way");
    }
    return 0;
}
