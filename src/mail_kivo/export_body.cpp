/*
 * Exports one message to a vault target through the transfer library: the whole original message
 * as an .eml file, or a chosen set of attachments. `export_to_kivo` looks up the target's payload
 * limit, builds a plan of files whose deposit ids come from the request id, and asks the library
 * about each id before reading any mail. `plan` and `earlier` are parallel vectors, so entry i of
 * one always belongs to entry i of the other. Files the library already knows are answered from
 * its state. Only new ones are read from the mail store, and the IMAP server if needed, and
 * deposited.
 */
#include "mail_kivo/export_body.hpp"

#include <variant>

#include "mail_kivo/texts.hpp"
#include "mail_store/store.hpp"
#include "quarrybox_transfer.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_kivo {

namespace {

namespace qt = quarrybox::transfer;

// Turns a bilingual text into a Failure in the current UI language.
Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

// Transfer-library errors are always rendered with the English language, whatever the UI language
// is.
std::string transfer_text(qt::TransferErrorKind kind) {
  return qt::map_transfer_error(kind, ui_language::english());
}

// "<label> N" with N = index + 1.
std::string numbered(const BiText& label, std::uint64_t index) {
  return ui_language::text(label) + " " + std::to_string(index + 1);
}

// `index` is the attachment's position in the record's `attachments` array. Deposit ids for
// attachments are derived from index + 1, so the whole message (salt 0) never shares an id with
// attachment 0 (salt 1).
struct PlannedFile {
  std::uint64_t index = 0;  // 0 for the whole message
  std::string deposit_id;
};

struct Unknown {};  // the library knows no deposit under this id
// What an earlier attempt left: nothing, a final state, or a failure text.
using EarlierTransfer = std::variant<Unknown, std::string, Failure>;

// Also used as the predicate of `std::any_of` in `export_to_kivo`.
bool unknown(const EarlierTransfer& earlier) { return std::holds_alternative<Unknown>(earlier); }

// A read error becomes a Failure, and an id the library has never seen becomes Unknown. A
// "prepared" deposit is resumed once and counts only if it then reaches a final state. A final
// state is returned as it is, and any other state is refused as unsupported.
EarlierTransfer resolve_earlier_transfer(LocalKeySource& keys, const std::string& target_id,
                                         const std::string& deposit_id) {
  auto known = qt::read_request_state(keys, target_id, deposit_id);
  if (!known) return Failure{transfer_text(known.error())};
  if (!known.value()) return Unknown{};
  std::string state = known.value()->state;
  if (state == qt::kStatePrepared) {
    auto resumed = qt::resume_request(keys, target_id, deposit_id);
    if (!resumed) return Failure{transfer_text(resumed.error())};
    if (is_final_transfer_state(resumed->state)) return resumed->state;
    return say(texts::kResumeNotConfirmed);
  }
  if (is_final_transfer_state(state)) return state;
  return say(texts::kUnsupportedState);
}

// Starts as "failed" with no message. A Failure fills the message, and a state string replaces the
// status. Callers pass only non-Unknown values.
KivoExportFile file_result_from_state(const EarlierTransfer& earlier, const std::string& deposit_id,
                                      std::string name) {
  KivoExportFile file{std::move(name), deposit_id, std::string(kStatusFailed), std::nullopt};
  if (const auto* failure = std::get_if<Failure>(&earlier)) {
    file.message = failure->text;
  } else if (const auto* state = std::get_if<std::string>(&earlier)) {
    file.status = *state;
  }
  return file;
}

KivoExportFile failed_file(std::string name, const std::string& deposit_id, std::string message) {
  return KivoExportFile{std::move(name), deposit_id, std::string(kStatusFailed),
                        std::move(message)};
}

// The deposit reports its own state on success. A transfer error becomes a per-file failure rather
// than a failure of the whole export.
KivoExportFile deposit_export_file(LocalKeySource& keys, const std::string& target_id,
                                   const std::string& deposit_id, std::string name,
                                   std::string_view media_type, const SecretBytes& bytes) {
  auto deposited = qt::deposit_file(keys, target_id, deposit_id, name, media_type, bytes.view());
  if (!deposited) return failed_file(std::move(name), deposit_id, transfer_text(deposited.error()));
  return KivoExportFile{std::move(name), deposit_id, deposited->state, std::nullopt};
}

// The message is fetched, the session is logged out, and only then are the bytes checked against
// the vault limit. An oversized message therefore still closes its session, but it fails the whole
// export rather than one file.
Result<KivoExportResult> export_whole_message(const SourceContext& context, LocalKeySource& keys,
                                              const ExportRequest& request, const PlannedFile& file,
                                              std::uint64_t limit, mail_store::Connection& db,
                                              const Json& record) {
  auto session = open_message_session(context, db, record);
  if (!session) return session.failure();
  auto bytes = fetch_original_message(*session, record);
  if (!bytes) return bytes.failure();  // the session goes without LOGOUT
  session->logout();
  if (bytes->size() > limit) return say(texts::kMessageOverVaultLimit);
  KivoExportResult result;
  result.files.push_back(deposit_export_file(keys, request.target_id, file.deposit_id,
                                             message_file_name(record), "message/rfc822", *bytes));
  return result;
}

// Only a missing or non-array `attachments` member fails everything. Every other problem is
// recorded against its own file, so the result keeps one entry per planned file.
Result<KivoExportResult> export_attachments(LocalKeySource& keys, const ExportRequest& request,
                                            const std::vector<PlannedFile>& plan,
                                            const std::vector<EarlierTransfer>& earlier,
                                            std::uint64_t limit, const Json& record) {
  const Json* attachments = json::member(record, "attachments");
  if (attachments == nullptr || !attachments->is_array()) return say(texts::kNoAttachments);
  KivoExportResult result;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedFile& file = plan[i];
    // An index beyond the array means the list shrank since the choice was made. Such a file gets
    // a numbered fallback name, e.g. index 4 becomes the attachment label followed by " 5".
    const bool listed = file.index < attachments->size();
    std::string name = listed ? attachment_file_name((*attachments)[file.index])
                              : numbered(texts::kAttachment, file.index);
    // Files settled by an earlier attempt are reported from that state and their bytes are never
    // decoded.
    if (!unknown(earlier[i])) {
      result.files.push_back(file_result_from_state(earlier[i], file.deposit_id, std::move(name)));
      continue;
    }
    if (!listed) {
      result.files.push_back(failed_file(std::move(name), file.deposit_id,
                                         ui_language::text(texts::kAttachmentListChanged)));
      continue;
    }
    // Decoded, deposited and wiped before the next one is read.
    auto bytes = decode_attachment_data((*attachments)[file.index], limit);
    if (!bytes) {
      result.files.push_back(failed_file(std::move(name), file.deposit_id, bytes.error()));
      continue;
    }
    result.files.push_back(deposit_export_file(keys, request.target_id, file.deposit_id,
                                               std::move(name), "application/octet-stream",
                                               *bytes));
  }
  return result;
}

}  // namespace

// The key order of each entry is preserved by OrderedJson. An absent message is written as JSON
// null.
json::OrderedJson KivoExportResult::to_json() const {
  json::OrderedJson list = json::OrderedJson::array();
  for (const KivoExportFile& file : files) {
    json::OrderedJson entry;
    entry["name"] = file.name;
    entry["requestId"] = file.request_id;
    entry["status"] = file.status;
    entry["message"] = file.message ? json::OrderedJson(*file.message) : json::OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  json::OrderedJson out;
  out["files"] = std::move(list);
  return out;
}

// These are the only two states treated as finished. A "prepared" deposit is handled separately by
// resuming it.
bool is_final_transfer_state(std::string_view state) {
  return state == qt::kStateQueued || state == qt::kStateImported;
}

// The payload limit comes from the target whose id matches. The loop does not stop at a match, so
// if the id were listed twice the last entry's limit would win. An unlisted target fails the whole
// export.
Result<KivoExportResult> export_to_kivo(const SourceContext& context, LocalKeySource& keys,
                                        const ExportRequest& request) {
  auto targets = qt::list_targets(keys);
  if (!targets) return Failure{transfer_text(targets.error())};
  std::optional<std::uint64_t> limit;
  for (const qt::TargetInfo& target : *targets) {
    if (target.id == request.target_id) limit = target.max_payload_bytes;
  }
  if (!limit) return say(texts::kVaultNotConnected);

  std::vector<PlannedFile> plan;
  if (!request.attachments) {
    plan.push_back({0, derive_deposit_id(request.request_id, 0)});
  } else {
    for (std::uint64_t index : *request.attachments) {
      // For example, attachments [0, 2] get deposit ids derived from salts 1 and 3.
      plan.push_back({index, derive_deposit_id(request.request_id, index + 1)});
    }
  }

  // Every earlier transfer is settled before any mail data is read.
  std::vector<EarlierTransfer> earlier;
  // Each planned file asks the library exactly once, before any mail is read.
  for (const PlannedFile& file : plan) {
    earlier.push_back(resolve_earlier_transfer(keys, request.target_id, file.deposit_id));
  }
  const bool any_new = std::any_of(earlier.begin(), earlier.end(), unknown);
  // Builds a result without a mail record, so names are numbered labels. New files carry the given
  // failure text, and settled files carry their earlier state.
  auto answer_without_mail = [&](const BiText& label, const std::string& failure) {
    KivoExportResult result;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      std::string name = numbered(label, plan[i].index);
      result.files.push_back(
          unknown(earlier[i])
              ? failed_file(std::move(name), plan[i].deposit_id, failure)
              : file_result_from_state(earlier[i], plan[i].deposit_id, std::move(name)));
    }
    return result;
  };
  // When every file is already known, a repeated export touches neither the mail store nor the
  // server.
  if (!any_new) return answer_without_mail(texts::kPreviousExport, {});

  auto db = open_mail_store_read_only(context);
  // Store and record errors are reported per new file, so files settled earlier still show their
  // final state.
  if (!db) return answer_without_mail(texts::kFile, db.error());
  auto record = mail_store::read_message_payload(*db, request.message_id);
  if (!record) return answer_without_mail(texts::kFile, record.error());
  // Attachment data may first have to be fetched from the server and rendered into the record
  // before anything is decoded.
  if (request.attachments) {
    if (Status loaded = load_message_attachments(context, *db, *record); !loaded) {
      return answer_without_mail(texts::kFile, loaded.error());
    }
    return export_attachments(keys, request, plan, earlier, *limit, *record);
  }
  // Without an attachment choice the plan holds exactly one file, so `front()` is that file.
  return export_whole_message(context, keys, request, plan.front(), *limit, *db, *record);
}

}  // namespace velmora::mail_kivo
