#pragma once
// The blocking body of a vault export: a whole message as an .eml file, or
// chosen attachments, into one vault target, one deposit per file.
//
// Every file's deposit id is derived from the request id, so before any mail
// data is read the body asks the transfer library what it already knows of
// each one, completes a deposit an earlier attempt left "prepared", and reads
// and deposits only the files the library has never seen. A repeat of a
// finished export therefore answers from the library alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_protection.hpp"
#include "mail_kivo/sources.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_kivo {

using quarrybox::transfer::LocalKeySource;

struct ExportRequest {
  std::string target_id;
  std::string message_id;
  AttachmentChoice attachments;  // sorted; none: the whole message
  RequestId request_id{};
};

struct KivoExportFile {
  std::string name;
  std::string request_id;  // the file's deposit id
  std::string status;      // "queued_unverified", "imported_receipt" or "failed"
  std::optional<std::string> message;
};

struct KivoExportResult {
  std::vector<KivoExportFile> files;
  // {"files":[{"name","requestId","status","message"}...]}
  json::OrderedJson to_json() const;
};

inline constexpr std::string_view kStatusFailed = "failed";

// True exactly for "queued_unverified" and "imported_receipt".
bool is_final_transfer_state(std::string_view state);

// The caller holds EngineGate for the whole call. One result per planned file
// in ascending index order, or the text of a failure of the whole export.
Result<KivoExportResult> export_to_kivo(const SourceContext& context, LocalKeySource& keys,
                                        const ExportRequest& request);

}  // namespace velmora::mail_kivo
