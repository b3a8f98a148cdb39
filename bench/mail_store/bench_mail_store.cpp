// Mail store benchmarks: lookups by server reference, the whole-mailbox read
// behind read_real_mail, and the draft import.
//
//   ./bench/mail_store/bench_mail_store --benchmark_counters_tabular=true
//
// Databases are generated once per run in a temporary folder.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "mail_store/commands.hpp"
#include "mail_store/database.hpp"
#include "mail_store/draft_import.hpp"
#include "mail_store/store.hpp"
#include "mailbox_generator.hpp"

namespace velmora::bench {
namespace {

using json::Json;

// VELMORA_BENCH_DIR keeps the generated databases between runs (for profiling);
// otherwise they go into a temporary folder removed at exit.
struct Workspace {
  std::filesystem::path dir;
  // True only when VELMORA_BENCH_DIR names the folder; the destructor then leaves the databases in
  // place so a later run can reuse them.
  bool keep = false;
  Workspace() {
    if (const char* given = std::getenv("VELMORA_BENCH_DIR")) {
      dir = given;
      keep = true;
    } else {
      // The process id in the name keeps two runs at once from sharing a folder.
      dir = std::filesystem::temp_directory_path() /
            ("velmora-bench-mail-store-" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(dir);
  }
  ~Workspace() {
    if (keep) return;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Workspace& workspace() {
  // Built on first use and destroyed at program exit, so the folder outlives every benchmark.
  static Workspace w;
  return w;
}

// The same database without the lookup indexes, opened without recreating them:
// how a lookup performs with the account index alone.
std::filesystem::path unindexed_copy(std::size_t count) {
  auto source = generated_mailbox(workspace().dir, count);
  auto copy = workspace().dir / ("plain-" + std::to_string(count) + ".sqlite3");
  // A copy kept from an earlier run is reused; VACUUM INTO would not write over a file that
  // already holds a database.
  if (std::filesystem::exists(copy)) return copy;
  {
    auto db = mail_store::open_mail_store(source);
    if (!db) throw std::runtime_error(db.error());
    std::string sql = "VACUUM INTO '" + copy.string() + "'";
    if (!mail_store::execute(*db, sql.c_str())) throw std::runtime_error("cannot copy");
  }
  sqlite3* raw = nullptr;
  // Opened directly rather than through open_mail_store, so the dropped indexes stay dropped.
  sqlite3_open(copy.c_str(), &raw);
  mail_store::Connection db(raw);
  for (std::string_view name :
       {"messages_remote_ref", "messages_account_folder", "messages_unread_folder"}) {
    std::string sql = "DROP INDEX " + std::string(name);
    mail_store::execute(db, sql.c_str());
  }
  return copy;
}

// Opens read-write without SQLITE_OPEN_CREATE, so a path with no database throws instead of
// yielding an empty file; the store's own open routine is skipped, so indexes dropped from a copy
// stay dropped.
mail_store::Connection open_raw(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open");
  }
  return mail_store::Connection(raw);
}

void BM_FindByRemote(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  bool indexed = state.range(1) != 0;
  auto path = indexed ? generated_mailbox(workspace().dir, count) : unindexed_copy(count);
  auto db = open_raw(path);
  // The four values that find_message_by_remote takes, copied out of the generated message once so
  // the timed loop does no JSON work.
  struct Key {
    std::string account;
    std::string mailbox;
    std::uint32_t validity;
    std::uint32_t uid;
  };
  std::vector<Key> keys;
  // The fixed seed gives the same 1,024 keys on every run, so at 50,000 rows the indexed and
  // unindexed cases look up the same messages.
  std::mt19937 rng(7);
  for (int i = 0; i < 1024; ++i) {
    Json wanted = generated_message(rng() % count);
    keys.push_back(Key{wanted["account"], wanted["remote"]["mailbox"],
                       wanted["remote"]["uidValidity"], wanted["remote"]["uid"]});
  }
  std::size_t next = 0;
  for (auto _ : state) {
    // The keys are used in turn; iteration 1,030 uses key 6.
    const Key& k = keys[next++ % keys.size()];
    auto found = mail_store::find_message_by_remote(db, k.account, k.mailbox, k.validity, k.uid);
    if (!found.ok() || !found->has_value()) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(indexed ? "lookup indexes" : "account index only");
}
// With the lookup indexes, at both sizes, timed in microseconds.
BENCHMARK(BM_FindByRemote)->ArgsProduct({{10000, 50000}, {1}})->Unit(benchmark::kMicrosecond);
// Without them only at 50,000 rows, capped at 10 iterations since each lookup is timed in
// milliseconds.
BENCHMARK(BM_FindByRemote)
    ->ArgsProduct({{50000}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_ReadRealMail(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  auto path = generated_mailbox(workspace().dir, count);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Takes a path, so each iteration includes opening the database as well as reading and writing
    // the answer.
    auto answer = mail_store::read_real_mail(path);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      // Stops at the first failure, so bytes stays 0 and the counters report no throughput.
      break;
    }
    // Every iteration gives the same answer, so the last size serves for the counter and for bytes
    // per second.
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ReadRealMail)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// For comparison: the answer as a JSON value (the dispatcher's present answer type).
void BM_ReadRealMailValue(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  auto path = generated_mailbox(workspace().dir, count);
  for (auto _ : state) {
    auto answer = mail_store::read_real_mail_value(path);
    // Writing the text is timed too, so the result compares with read_real_mail, which already
    // returns text.
    std::string text = json::write_ordered(*answer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadRealMailValue)->Arg(10000)->Unit(benchmark::kMillisecond);

// For comparison: the plain way, SQLite sorting by json_extract and every
// record parsed and written again.
void BM_ReadRealMailPlainSql(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  auto path = generated_mailbox(workspace().dir, count);
  for (auto _ : state) {
    // Opened inside the loop to match read_real_mail, which opens per call.
    auto db = mail_store::open_mail_store(path);
    auto stmt = mail_store::Statement::prepare(
        *db,
        "SELECT payload FROM messages ORDER BY json_extract(payload,'$.date') DESC, "
        "json_extract(payload,'$.time') DESC");
    Json messages = Json::array();
    while (stmt->step() == mail_store::Statement::Step::row) {
      messages.push_back(Json::parse(*stmt->column_text(0)));
    }
    std::string text =
        json::write_sorted(Json{{"accounts", Json::array()}, {"messages", messages}});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadRealMailPlainSql)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ImportDrafts(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  std::vector<Json> drafts;
  for (std::size_t n = 0; n < count; ++n) drafts.push_back(generated_draft(n));
  PoisonMutex gate;
  int round = 0;
  for (auto _ : state) {
    // Each round imports into a freshly made database with only the accounts, so the import always
    // starts empty; making it is not timed.
    state.PauseTiming();
    // The round number keeps the file names apart; the files stay in the workspace until it is
    // removed.
    auto path = workspace().dir / ("drafts-" + std::to_string(round++) + ".sqlite3");
    create_accounts_only(path);
    state.ResumeTiming();
    Status imported = mail_store::migrate_local_drafts(path, gate, kAccountA, drafts);
    if (!imported) state.SkipWithError(imported.error().c_str());
  }
}
BENCHMARK(BM_ImportDrafts)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
