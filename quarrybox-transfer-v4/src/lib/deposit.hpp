#pragma once
// The inner steps of the deposit pipeline, open to the tests and the test peer.

#include <filesystem>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"
#include "transfer_error.hpp"
#include "transfer_records.hpp"

namespace quarrybox::transfer {

// HMAC-SHA256 under the 32-byte key of `capability` (64 lower-case hex digits,
// else Invalid) over: the domain label, a zero byte, the 7-letter step word
// ("request" or "deposit"), a zero byte, both identifiers, the data length as
// 64-bit little-endian, the data. Answers 64 lower-case hex digits.
Result<std::string> transfer_mac(std::string_view capability, std::string_view step,
                                 std::string_view target_id, std::string_view deposit_id,
                                 std::string_view data);

// The packet file's bytes; over kMaxPacketBytes: Limit.
Result<SecretBytes> encode_packet(const Wire& wire);

// Checks the packet against the grant (ids, version, size, MAC), the vault root,
// then writes it into the root's queue under the queue lock.
Status deliver_packet(const Grant& grant, const Wire& wire);

Result<std::filesystem::path> spool_path(const std::filesystem::path& bridge,
                                         std::string_view target_id, std::string_view deposit_id);
Result<std::filesystem::path> queue_packet_path(const std::filesystem::path& root,
                                                std::string_view deposit_id);
std::filesystem::path receipt_path(const std::filesystem::path& spool_entry);
std::filesystem::path queue_directory(const std::filesystem::path& root);

}  // namespace quarrybox::transfer
