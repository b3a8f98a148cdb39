#pragma once
// Builds mail databases of realistic records for the benchmarks: full headers,
// a 4 KB text body, an HTML body on every tenth message, spread over two
// accounts and five server folders.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/json.hpp"

namespace velmora::bench {

inline constexpr const char* kAccountA = "live:bench-a";
inline constexpr const char* kAccountB = "live:bench-b";

// One synchronised message record; `n` picks its account, folder, date and UID.
json::Json generated_message(std::size_t n);

// One draft as the interface keeps it.
json::Json generated_draft(std::size_t n);

// Creates (or reuses) "<dir>/mail-<count>.sqlite3" holding `count` messages and
// both accounts; returns its path.
std::filesystem::path generated_mailbox(const std::filesystem::path& dir, std::size_t count);

// Creates a database at `path` with both accounts and no messages.
void create_accounts_only(const std::filesystem::path& path);

}  // namespace velmora::bench
