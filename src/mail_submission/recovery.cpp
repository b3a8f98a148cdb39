/*
 * Saves and reads recovery copies of a message in the message_recoveries table. A save checks the
 * id and record and computes the content fingerprint. It then locks the active-submission map for
 * the rest of the call and, in one immediate transaction, reads the submission row, writes the
 * copy through a size-capped writer and upserts it. A read checks that the table exists, bounds
 * the stored length, parses strictly, and checks the schema version, the id and the stored mail
 * before returning it.
 */
#include "mail_submission/recovery.hpp"

#include <chrono>
#include <ctime>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "mail_submission/fingerprint.hpp"
#include "mail_submission/submission.hpp"
#include "mail_submission/texts.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_submission {

namespace {

using json::Json;
using mail_store::Statement;

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// A second save of one id replaces the payload in place.
constexpr std::string_view kUpsertCopy =
    "INSERT INTO message_recoveries(id,payload) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "payload=excluded.payload";
// Lets a read on a database where no copy was ever saved answer none instead of failing on a
// missing table.
constexpr std::string_view kTableExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_recoveries')";
// The BLOB cast makes length() count bytes, so the size check holds for multi-byte text and runs
// before the payload column is fetched.
constexpr std::string_view kReadCopy =
    "SELECT length(CAST(payload AS BLOB)),payload FROM message_recoveries WHERE id=?1";

struct Overflow {};

// The JSON writer's output, refusing to grow past the limit, so an oversize
// copy stops as soon as it reaches it.
class LimitedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  LimitedOutput(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override {
    if (out_.size() + 1 > limit_) throw Overflow{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    // Written as a subtraction because out_.size() never exceeds limit_, so the right side cannot
    // wrap, whereas size plus length could.
    if (length > limit_ - out_.size()) throw Overflow{};
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

template <class J>
void write_value(const std::shared_ptr<LimitedOutput>& output, const J& value) {
  // No ASCII escaping, invalid UTF-8 replaced rather than thrown, and no indentation, so each
  // value is written compactly.
  nlohmann::detail::serializer<J> writer(output, ' ', nlohmann::detail::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

// {"schemaVersion":1,"id":...,"mail":...,"submission":...,"savedAt":...}
Result<std::string> write_copy_text(std::string_view id, const Json& mail,
                                    const SubmissionState& submission,
                                    const std::string& saved_at) {
  std::string out;
  try {
    auto output = std::make_shared<LimitedOutput>(out, kRecoveryCopyLimit);
    // The keys are written by hand so the members keep this order. Each count is the byte length
    // of its literal, e.g. 24 for {"schemaVersion":1,"id":.
    output->write_characters("{\"schemaVersion\":1,\"id\":", 24);
    write_value(output, Json(std::string(id)));
    output->write_characters(",\"mail\":", 8);
    write_value(output, mail);
    output->write_characters(",\"submission\":", 14);
    write_value(output, submission.to_json());
    output->write_characters(",\"savedAt\":", 11);
    write_value(output, Json(saved_at));
    output->write_character('}');
  } catch (const Overflow&) {
    return text(texts::kRecoveryTooLarge);
  } catch (const std::exception&) {
    return text(texts::kCannotPrepareRecovery);
  }
  return out;
}

std::int64_t now_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string format_saved_at(std::int64_t unix_nanoseconds) {
  std::int64_t seconds = unix_nanoseconds / 1'000'000'000;
  std::int64_t nanos = unix_nanoseconds % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. E.g. -1 ns
  // gives seconds 0 and nanos -1, corrected to seconds -1 and nanos 999999999, which is
  // 23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Picks the shortest of the three widths that loses nothing: 250000000 ns gives .250, 1000 ns
  // gives .000001, and 1500 ns gives .000001500.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

Status write_recovery_copy(mail_store::Connection& db, std::string_view id, const Json& mail) {
  if (auto ok = check_message_id(id); !ok) return ok;
  // The account comes from the record itself and feeds the fingerprint that read_submission_row
  // compares with the outbox row.
  auto account = check_compared_message(id, mail);
  if (!account) return account.failure();
  auto fingerprint = content_fingerprint(*account, mail);
  if (!fingerprint) return fingerprint.failure();

  // Held to the commit: no send of the id can register while the copy is
  // written, and no copy is written while a send is registered.
  auto guard = active_submission_map().lock();
  if (guard.poisoned()) return text(texts::kCannotCheckSubmission);
  if (guard->find(id) != guard->end()) return text(texts::kWaitForSubmission);

  return mail_store::in_immediate_transaction(db, [&]() -> Status {
    // Read with active false, since the lock just showed that no send of the id is registered. The
    // fingerprint fills matchesContent.
    auto submission = read_submission_row(db, id, *fingerprint, false);
    if (!submission) return submission.failure();
    // An oversize copy fails with the too-large text rather than being stored cut short.
    auto copy = write_copy_text(id, mail, *submission, format_saved_at(now_nanoseconds()));
    if (!copy) return copy.failure();
    auto stmt = Statement::prepare(db, kUpsertCopy);
    if (!stmt) return mail_store::mail_store_error();
    stmt->bind_text(1, id).bind_text(2, *copy);
    if (!stmt->run()) return mail_store::mail_store_error();
    return {};
  });
}

Result<std::optional<Json>> read_recovery_copy(mail_store::Connection& db, std::string_view id) {
  if (auto ok = check_message_id(id); !ok) return ok.failure();
  {
    auto stmt = Statement::prepare(db, kTableExists);
    if (!stmt || stmt->step() != Statement::Step::row) return mail_store::mail_store_error();
    auto exists = stmt->column_int(0);
    if (!exists) return mail_store::mail_store_error();
    // No table means no copy was ever saved, which is not an error.
    if (*exists == 0) return std::optional<Json>();
  }
  auto stmt = Statement::prepare(db, kReadCopy);
  if (!stmt) return mail_store::mail_store_error();
  stmt->bind_text(1, id);
  auto step = stmt->step();
  if (step == Statement::Step::error) return mail_store::mail_store_error();
  if (step == Statement::Step::done) return std::optional<Json>();
  auto length = stmt->column_int(0);
  // A stored length above the save limit counts as a store error, and the payload is never parsed.
  if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > kRecoveryCopyLimit) {
    return mail_store::mail_store_error();
  }
  auto payload = stmt->column_text(1);
  if (!payload) return mail_store::mail_store_error();
  auto parsed = json::parse_strict(*payload);
  if (parsed.index() != 0) return text(texts::kRecoveryInvalid);
  const Json& copy = std::get<Json>(parsed);

  const Json* version = json::member(copy, "schemaVersion");
  const Json* copy_id = json::member(copy, "id");
  // A copy written with another schema version, or filed under another id, is refused rather than
  // read.
  if (!version || !version->is_number_integer() || json::as_u64(*version) != 1u || !copy_id ||
      !copy_id->is_string() || copy_id->get_ref<const std::string&>() != id) {
    return text(texts::kRecoveryOtherVersion);
  }
  const Json* mail = json::member(copy, "mail");
  // A copy without mail becomes null, which check_compared_message refuses because it is not an
  // object.
  Json stored_mail = mail ? *mail : Json(nullptr);
  if (auto ok = check_compared_message(id, stored_mail); !ok) return ok.failure();
  return std::optional<Json>(std::move(stored_mail));
}

Status save_recovery_copy(const std::filesystem::path& database, std::string_view id,
                          const Json& mail) {
  auto db = mail_store::open_mail_store(database);
  if (!db) return db.failure();
  // The copy must be on disk when the command answers.
  if (!mail_store::execute(*db, "PRAGMA synchronous=FULL")) {
    return mail_store::mail_store_error();
  }
  return write_recovery_copy(*db, id, mail);
}

Result<std::optional<Json>> load_recovery_copy(const std::filesystem::path& database,
                                               std::string_view id) {
  auto db = mail_store::open_mail_store_read_only(database);
  if (!db) return db.failure();
  return read_recovery_copy(*db, id);
}

}  // namespace velmora::mail_submission
