#pragma once
// The vault export's commands as plain functions: the checks of
// `kivo_export_message`, the process-wide `kivo_busy` flag shared with the
// attachment listing, the retry registry that binds a request id to its first
// selection, and the two questions the export dialog asks first (the vault
// targets and a message's exportable attachments). commands.cpp only adapts
// them to the dispatcher.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "local_protection.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_kivo/export_body.hpp"
#include "mail_kivo/sources.hpp"
#include "support/json.hpp"
#include "support/poison_lock.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::mail_kivo {

inline constexpr std::size_t kMaxRetryEntries = 128;

// The process-wide state of the vault export, created on first use.
struct KivoExportState {
  // True while one export or one attachment listing runs.
  std::atomic<bool> busy{false};
  // Request id (as received) → the selection of its first accepted call. At
  // most 128 entries; none is ever removed while the process runs.
  PoisonLock<std::map<std::string, std::string>> retry_registry;
};

KivoExportState& kivo_export_state(core::App& app);

// Owns a taken `busy` flag and clears it when it goes, however the work that
// holds it ends: returned, thrown, or dropped before it ran.
class BusyClaim {
 public:
  explicit BusyClaim(std::atomic<bool>* flag) : flag_(flag) {}
  BusyClaim(BusyClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  BusyClaim& operator=(BusyClaim&&) = delete;
  BusyClaim(const BusyClaim&) = delete;
  ~BusyClaim() {
    if (flag_) flag_->store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool>* flag_;
};

// Sets `busy` from false to true; none (and nothing changed) when it was set.
std::optional<BusyClaim> claim_busy(KivoExportState& state);

// The compact JSON array [messageId, targetId, indices or null]; fails for a
// text that is not valid UTF-8.
Result<std::string> export_selection(const std::string& message_id, const std::string& target_id,
                                     const AttachmentChoice& indices);

// Accepts a new request id (while fewer than 128 are recorded) or a repeat
// with the same selection byte for byte.
Status check_export_retry(KivoExportState& state, const std::string& request_id,
                          const std::string& selection);

// Where the blocking work finds the mail store, the credential store and the
// local key of the transfer files.
struct KivoEnvironment {
  std::function<SourceContext()> sources;
  std::function<std::unique_ptr<LocalKeySource>()> keys;
};
// The program's: the application's database path and credential store, and
// the per-user transfer key in the system's secret store.
KivoEnvironment kivo_environment(core::App& app);

using ExportDone = UniqueFunction<void(Result<json::OrderedJson>)>;

// kivo_export_message after its window check; `done` runs once with the
// result record or one text.
void run_kivo_export(core::App& app, mail_engine::EngineGate& gate, KivoEnvironment environment,
                     std::string message_id, std::string target_id, std::string request_id,
                     AttachmentChoice indices, ExportDone done);

// kivo_discover_targets after its window check: {supported, targets}.
void run_kivo_discovery(core::App& app, KivoEnvironment environment, ExportDone done);

// kivo_message_options after its window check: [{index, name, size}...].
void run_kivo_message_options(core::App& app, mail_engine::EngineGate& gate,
                              KivoEnvironment environment, std::string message_id, ExportDone done);

// The blocking body of the attachment listing; the caller holds the gate.
Result<json::OrderedJson> list_attachment_options(const SourceContext& context,
                                                  const std::string& message_id);

}  // namespace velmora::mail_kivo
