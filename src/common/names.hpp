#pragma once
// The fixed names of a project's files and of the key files.

#include <string_view>

namespace qf {

// Suffixes appended to a project name: its ledger, its working CSV and its packed ledger.
inline constexpr std::string_view k_ledger_suffix = ".qfl";
inline constexpr std::string_view k_csv_suffix = ".csv";
inline constexpr std::string_view k_packed_suffix = ".qfk";
// The signed checkpoint of a ledger, beside it.
inline constexpr std::string_view k_checkpoint_suffix = ".qfc";

// The key files that makekeys writes, and the default key file options.
inline constexpr const char* k_public_key_file = "public.qfp";
inline constexpr const char* k_private_key_file = "secret.qfs";

// The key files that signkeys writes: the Ed25519 pair that signs checkpoints.
inline constexpr const char* k_signing_public_key_file = "signing.qfp";
inline constexpr const char* k_signing_private_key_file = "signing.qfs";

}  // namespace qf
