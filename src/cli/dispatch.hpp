#pragma once
// The command words, the exit statuses, and the run of one command line.

#include "formats/chain_walk.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qf {

// The command words, compared whole and case-sensitively, in the order they are tested.
inline constexpr std::string_view PACK = "pack";
inline constexpr std::string_view UNPACK = "unpack";
inline constexpr std::string_view VALIDATE = "validate";
inline constexpr std::string_view EXTRACT = "extract";
inline constexpr std::string_view UPDATE = "update";
inline constexpr std::string_view INIT = "init";
inline constexpr std::string_view MAKEKEY = "makekeys";
inline constexpr std::string_view ENCRYPT_TEXT = "encrypt";
inline constexpr std::string_view DECRYPT_TEXT = "decrypt";
inline constexpr std::string_view DECRYPT_CSV = "decrypt_csv";
inline constexpr std::string_view LOG = "log";
inline constexpr std::string_view DIFF = "diff";
inline constexpr std::string_view ENCRYPT_CSV = "encrypt_csv";
inline constexpr std::string_view SIGNKEYS = "signkeys";
inline constexpr std::string_view CHECKPOINT = "checkpoint";
inline constexpr std::string_view BLAME = "blame";
inline constexpr std::string_view REPORT = "report";
inline constexpr std::string_view REKEY = "rekey";
inline constexpr std::string_view EDIT = "edit";

inline constexpr std::string_view VERSION = "0.0.2";

inline constexpr int k_status_done = 0;
inline constexpr int k_status_bad_blocks = 1;
inline constexpr int k_status_different = 1;
inline constexpr int k_status_rejected = 2;
inline constexpr int k_status_failed = 3;

// Parses `args` (argv, program name first), runs the command and prints its line; returns the
// exit status. Failures after parsing are thrown for main to report.
int run(const std::vector<std::string>& args);

// The diagnostic line (without the line end) that names one bad block.
std::string describe_bad_block(const BadBlock& block);

// The line (without its line end) that names an uncovered element.
std::string describe_uncovered(const UncoveredElement& element);

}  // namespace qf
