/*
 * Carries out the vault export's commands: checks the arguments, takes the shared busy flag,
 * records each request id's selection for retries, and runs the blocking work on a runtime worker.
 * `run_blocking` is the common path for the export, the target discovery and the attachment
 * listing. It moves the busy claim into the task, optionally holds the engine gate, and turns a
 * task that never produced a value into the command's "interrupted" text. `KivoExportState` is
 * created once per App and shared by every call, which is why a second export or listing is
 * refused while one runs.
 */
#include "mail_kivo/export_command.hpp"

#include "desktop_runtime/exit.hpp"
#include "mail_kivo/texts.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "quarrybox_transfer.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_kivo {

namespace {

namespace qt = quarrybox::transfer;

// Turns a bilingual text into a Failure in the current UI language.
Failure say(const BiText& text) { return Failure{ui_language::text(text)}; }

// Without a credential store there is no key: every transfer call answers
// Protection, as it would with the store unavailable.
class MissingKeySource : public LocalKeySource {
 public:
  qt::Result<SecretBytes> key() override { return qt::TransferErrorKind::Protection; }
};

// Runs `body` on a blocking worker. The claim, when there is one, belongs to
// the task from here on; with a gate, the body holds it for its whole run
// (a gate left broken by a failed holder is taken over). The database
// connection closes inside the body, then the gate goes, then the flag: all
// before `done` answers. A task that throws or never runs answers
// `interrupted`.
template <class Body>
void run_blocking(core::App& app, mail_engine::EngineGate* gate, std::optional<BusyClaim> claim,
                  Body body, BiText interrupted, ExportDone done) {
  // A null lock means the body runs without the gate, as target discovery does.
  std::shared_ptr<PoisonMutex> lock = gate ? gate->handle() : nullptr;
  app.runtime().blocking_then(
      [lock = std::move(lock), claim = std::move(claim),
       body = std::move(body)]() mutable -> Result<json::OrderedJson> {
        // `owned` is declared before `held`, so it is destroyed after it: the gate guard is
        // released first, then the busy flag clears. If the task is dropped without running, the
        // captured claim is destroyed anyway and still clears the flag.
        std::optional<BusyClaim> owned = std::move(claim);
        std::optional<PoisonMutex::Guard> held;
        if (lock) {
          held.emplace(lock->lock());
          // A poisoned gate is cleared and the body runs anyway.
          if (held->poisoned()) held->clear_poison();
        }
        return body();
      },
      [interrupted, done = std::move(done)](std::optional<Result<json::OrderedJson>> out) mutable {
        // An empty result means the task threw or never ran, and the caller gets the `interrupted`
        // text.
        if (!out) return done(say(interrupted));
        done(std::move(*out));
      });
}

}  // namespace

KivoExportState& kivo_export_state(core::App& app) {
  // The factory runs only when the App holds no KivoExportState yet, so every caller shares one
  // flag and one registry.
  return app.state_or_create<KivoExportState>([] { return std::make_shared<KivoExportState>(); });
}

std::optional<BusyClaim> claim_busy(KivoExportState& state) {
  bool expected = false;
  // Only one caller can move the flag from false to true. If two calls race, the second sees true
  // and gets no claim.
  if (!state.busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return BusyClaim(&state.busy);
}

Result<std::string> export_selection(const std::string& message_id, const std::string& target_id,
                                     const AttachmentChoice& indices) {
  json::Json selection = json::Json::array();
  selection.push_back(message_id);
  selection.push_back(target_id);
  // `indices` has already been checked and sorted, so a retry choosing [2, 0] produces the same
  // selection text as one choosing [0, 2].
  selection.push_back(indices ? json::Json(*indices) : json::Json(nullptr));
  try {
    // Only the quotation mark, the backslash and control characters are
    // escaped; everything else stays as UTF-8. Invalid UTF-8 throws.
    return selection.dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return say(texts::kCannotVerifySelection);
  }
}

Status check_export_retry(KivoExportState& state, const std::string& request_id,
                          const std::string& selection) {
  auto registry = state.retry_registry.lock();
  // If the registry was left poisoned by a failed holder, the export is refused instead of relying
  // on its contents.
  if (registry.poisoned()) return say(texts::kCannotCheckRetry);
  auto it = registry->find(request_id);
  // A known id is accepted only with a byte-for-byte identical selection. Reusing it with any
  // other message, target or choice is refused.
  if (it != registry->end()) {
    if (it->second == selection) return {};
    return say(texts::kOtherExport);
  }
  // The size limit applies only to new ids. Once the registry is full, repeats of recorded ids are
  // still accepted.
  if (registry->size() >= kMaxRetryEntries) return say(texts::kSessionLimit);
  registry->emplace(request_id, selection);
  return {};
}

KivoEnvironment kivo_environment(core::App& app) {
  KivoEnvironment environment;
  // Both lambdas capture the App by reference and are called later on the worker, so the App must
  // outlive the task.
  environment.sources = [&app] {
    SourceContext context;
    context.db_path = mail_store::mail_database_path(app.app_data_dir());
    context.credentials = app.services().credentials;
    return context;
  };
  environment.keys = [&app]() -> std::unique_ptr<LocalKeySource> {
    // No credential store means no key, so a MissingKeySource is used.
    if (platform::CredentialStore* store = app.services().credentials) {
      return std::make_unique<qt::SecretStoreKeySource>(*store);
    }
    return std::make_unique<MissingKeySource>();
  };
  return environment;
}

void run_kivo_export(core::App& app, mail_engine::EngineGate& gate, KivoEnvironment environment,
                     std::string message_id, std::string target_id, std::string request_id,
                     AttachmentChoice indices, ExportDone done) {
  // The exit, id and index checks all come before the claim, so malformed input never takes the
  // busy flag.
  if (desktop_runtime::is_app_exiting(app)) return done(say(texts::kQuitting));
  auto id = parse_export_request_id(request_id);
  if (!id) return done(id.failure());
  auto chosen = check_attachment_indices(std::move(indices));
  if (!chosen) return done(chosen.failure());

  KivoExportState& state = kivo_export_state(app);
  std::optional<BusyClaim> claim = claim_busy(state);
  if (!claim) return done(say(texts::kAlreadyRunning));
  // From here every refusal clears the flag before it answers.
  auto selection = export_selection(message_id, target_id, *chosen);
  if (!selection) {
    // Resetting the claim clears the flag before `done` answers, so a caller can retry at once.
    claim.reset();
    return done(selection.failure());
  }
  if (Status accepted = check_export_retry(state, request_id, *selection); !accepted) {
    claim.reset();
    return done(accepted.failure());
  }

  ExportRequest request{std::move(target_id), std::move(message_id), std::move(*chosen), *id};
  run_blocking(
      app, &gate, std::move(claim),
      [environment = std::move(environment),
       request = std::move(request)]() -> Result<json::OrderedJson> {
        // The key source is created inside the worker and lives only for this body.
        std::unique_ptr<LocalKeySource> keys = environment.keys();
        auto result = export_to_kivo(environment.sources(), *keys, request);
        if (!result) return result.failure();
        return result->to_json();
      },
      texts::kExportNotConfirmed, std::move(done));
}

// Discovery takes neither the gate nor the busy flag, so it can run while an export is in
// progress.
void run_kivo_discovery(core::App& app, KivoEnvironment environment, ExportDone done) {
  run_blocking(
      app, nullptr, std::nullopt,
      [environment = std::move(environment)]() -> Result<json::OrderedJson> {
        std::unique_ptr<LocalKeySource> keys = environment.keys();
        auto targets = qt::list_targets(*keys);
        if (!targets)
          return Failure{qt::map_transfer_error(targets.error(), ui_language::english())};
        json::OrderedJson list = json::OrderedJson::array();
        for (const qt::TargetInfo& target : *targets) {
          json::OrderedJson entry;
          entry["id"] = target.id;
          entry["label"] = target.label;
          entry["maxPayloadBytes"] = target.max_payload_bytes;
          list.push_back(std::move(entry));
        }
        json::OrderedJson out;
        out["supported"] = true;
        out["targets"] = std::move(list);
        return out;
      },
      texts::kDiscoveryFailed, std::move(done));
}

// Attachment data may be fetched from the server first. Each size is the decoded byte count. A
// single attachment that is missing, malformed or larger than kMaxListedAttachmentBytes fails the
// whole listing.
Result<json::OrderedJson> list_attachment_options(const SourceContext& context,
                                                  const std::string& message_id) {
  auto db = open_mail_store_read_only(context);
  if (!db) return db.failure();
  auto record = mail_store::read_message_payload(*db, message_id);
  if (!record) return record.failure();
  if (Status loaded = load_message_attachments(context, *db, *record); !loaded) {
    return loaded.failure();
  }
  const Json* attachments = json::member(*record, "attachments");
  if (attachments == nullptr || !attachments->is_array()) {
    return say(texts::kAttachmentListMissing);
  }
  json::OrderedJson options = json::OrderedJson::array();
  for (std::size_t i = 0; i < attachments->size(); ++i) {
    const Json& entry = (*attachments)[i];
    std::string name = attachment_file_name(entry);
    // Measured by decoding; the bytes are wiped at once, only the count stays.
    std::uint64_t size = 0;
    {
      auto bytes = decode_attachment_data(entry, kMaxListedAttachmentBytes);
      if (!bytes) return bytes.failure();
      size = bytes->size();
    }
    json::OrderedJson option;
    option["index"] = static_cast<std::uint64_t>(i);
    option["name"] = std::move(name);
    option["size"] = size;
    options.push_back(std::move(option));
  }
  return options;
}

void run_kivo_message_options(core::App& app, mail_engine::EngineGate& gate,
                              KivoEnvironment environment, std::string message_id,
                              ExportDone done) {
  // The listing shares the export's busy flag, so a listing and an export never run at the same
  // time.
  std::optional<BusyClaim> claim = claim_busy(kivo_export_state(app));
  if (!claim) return done(say(texts::kAlreadyRunning));
  run_blocking(
      app, &gate, std::move(claim),
      [environment = std::move(environment), message_id = std::move(message_id)]() {
        return list_attachment_options(environment.sources(), message_id);
      },
      texts::kReadingInterrupted, std::move(done));
}

}  // namespace velmora::mail_kivo
