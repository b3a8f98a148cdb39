#pragma once
// The whole-message fetch: when the user opens a message whose stored record
// holds only its headers, the whole RFC 822 message is fetched (BODY.PEEK, so
// the server's \Seen flag stays), rendered into the record and stored. A
// complete record is answered from the database alone; a complete record with
// outdated conversation fields gets only its header block again.
//
// The blocking body runs under EngineGate, with one database connection and
// at most one IMAP session, opened only when the server has to be asked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "mail_engine/engine_gate.hpp"
#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "platform/services.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_engine {

namespace texts {
inline constexpr BiText kMessageOverLimit{
    "Wiadomość przekracza 25 MB. Otwórz ją w poczcie dostawcy.",
    "The message exceeds 25 MB. Open it using your provider's mail service."};
inline constexpr BiText kMessageBody{"Nie udało się pobrać treści wiadomości.",
                                     "Could not retrieve the message body."};
inline constexpr BiText kNoMessageBody{"Serwer nie zwrócił treści wiadomości.",
                                       "The server did not return the message body."};
}  // namespace texts

inline constexpr std::uint64_t kMaxFetchedMessageBytes = 26'214'400;
inline constexpr int kRenderVersion = 2;
inline constexpr int kThreadVersion = 1;

// What the sending code does after a fetch: a Sent-folder copy may be merged
// with the local record of the message that was sent. It lives in a module
// built on this one, so it plugs in as a shared state of the App; without it
// there is never anything to merge. Answers the replacement record (already
// stored), nothing, or a text.
struct FetchNeighbours {
  std::function<Result<std::optional<json::Json>>(mail_store::Connection&, const json::Json&)>
      reconcile_sent_copy;
};

struct FetchContext {
  platform::CredentialStore* credentials = nullptr;
  ConnectOptions connect;
  FetchNeighbours neighbours;
};

FetchContext fetch_context(core::App& app);

// remote.loaded is JSON true and remote.renderVersion the integer 2.
bool is_complete_record(const json::Json& record);

// Fetches the record's message whole on a signed-in session and renders it
// into the record; remote.size becomes the fetched length. Also used by the
// Sent reconciliation on its own session.
Status fetch_full_message(ImapSession& session, json::Json& record);

// The blocking body of the command; the caller holds EngineGate.
Result<json::Json> run_message_fetch(const std::filesystem::path& db_path, const std::string& id,
                                     const FetchContext& context);

}  // namespace velmora::mail_engine
