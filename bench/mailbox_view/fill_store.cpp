// Writes the mail store for the mailbox view benchmark: COUNT generated
// messages over two accounts. Every host name and address is moved under .test,
// so nothing the app might do with them (a server connection, a sender's icon)
// can reach past the test servers' resolver.
//
//   bench_mailbox_fill OUT.sqlite3 COUNT [full|headers]
//
// "full" (the default) keeps the generator's records: every message downloaded,
// with a 4 KB text body and HTML on every tenth. "headers" stores them as the
// first synchronisation does: headers only, no body, the placeholder preview.
// An existing OUT is kept as it is. Beside it, OUT.answer.json holds the
// store's read_real_mail answer, the very text the page receives, so a plain
// WebKitGTK window can be given the same data (plain_window.cpp).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail_store/commands.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "mailbox_generator.hpp"

namespace {

using velmora::json::Json;
using velmora::json::OrderedJson;
namespace store = velmora::mail_store;

Json test_address(const Json& address) {
  Json out = address;
  std::string email = out.value("email", "");
  if (auto at = email.find('@'); at != std::string::npos)
    out["email"] = email.substr(0, at) + "@example.test";
  return out;
}

Json test_record(std::size_t n, bool headers_only) {
  Json record = velmora::bench::generated_message(n);
  if (headers_only) {
    record["body"] = Json::array();
    record["preview"] = "Kliknij, aby pobrać treść wiadomości.";
    record.erase("html");
    Json& remote = record["remote"];
    remote["loaded"] = false;
    for (const char* key : {"threadVersion", "renderVersion", "headerHash"}) remote.erase(key);
  }
  record["email"] = "sender" + std::to_string(n % 97) + "@mail" + std::to_string(n % 13) + ".test";
  for (const char* key : {"recipients", "cc"}) {
    Json list = Json::array();
    for (const Json& address : record[key]) list.push_back(test_address(address));
    record[key] = list;
  }
  return record;
}

velmora::Status write_accounts(store::Connection& db) {
  for (const char* id : {velmora::bench::kAccountA, velmora::bench::kAccountB}) {
    const std::string email = std::string(id).substr(5) + "@example.test";
    OrderedJson imap = {{"protocol", "imap"},
                        {"hostname", "imap.velmora.test"},
                        {"port", 9993},
                        {"username", email},
                        {"authentication", "password"}};
    OrderedJson smtp = {{"protocol", "smtp"},
                        {"hostname", "smtp.velmora.test"},
                        {"port", 8465},
                        {"username", email},
                        {"authentication", "password"}};
    OrderedJson setup = {{"email", email},
                         {"provider", "Bench"},
                         {"source", "bench"},
                         {"incoming", OrderedJson::array({imap})},
                         {"outgoing", smtp}};
    auto stmt = store::Statement::prepare(
        db, "INSERT OR REPLACE INTO accounts(id,email,setup) VALUES(?1,?2,?3)");
    if (!stmt) return store::mail_store_error();
    stmt->bind_text(1, id).bind_text(2, email).bind_text(3, velmora::json::write_ordered(setup));
    if (!stmt->run()) return store::mail_store_error();
  }
  return {};
}

void write_answer(const std::filesystem::path& store_path) {
  const std::filesystem::path answer_path = store_path.string() + ".answer.json";
  if (std::filesystem::exists(answer_path)) return;
  auto answer = store::read_real_mail(store_path);
  if (!answer) throw std::runtime_error(answer.error());
  const std::filesystem::path partial = answer_path.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(answer->data(), static_cast<std::streamsize>(answer->size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, answer_path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string shape = argc == 4 ? argv[3] : "full";
  if ((argc != 3 && argc != 4) || (shape != "full" && shape != "headers")) {
    std::fprintf(stderr, "usage: %s OUT.sqlite3 COUNT [full|headers]\n", argv[0]);
    return 2;
  }
  const bool headers_only = shape == "headers";
  const std::filesystem::path out = argv[1];
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  try {
    if (std::filesystem::exists(out)) {
      write_answer(out);
      return 0;
    }
    const std::filesystem::path partial = out.string() + ".partial";
    std::filesystem::remove(partial);
    {
      auto db = store::open_mail_store(partial);
      if (!db) throw std::runtime_error(db.error());
      velmora::Status written = store::in_immediate_transaction(*db, [&]() -> velmora::Status {
        if (velmora::Status s = write_accounts(*db); !s) return s;
        for (std::size_t n = 0; n < count; ++n) {
          if (velmora::Status s = store::upsert_message(*db, test_record(n, headers_only)); !s)
            return s;
        }
        return {};
      });
      if (!written) throw std::runtime_error(written.error());
      db->close();
    }
    std::filesystem::rename(partial, out);
    write_answer(out);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_mailbox_fill: %s\n", error.what());
    return 1;
  }
  std::printf("bench_mailbox_fill: wrote %zu messages (%s) to %s\n", count, shape.c_str(),
              out.c_str());
  return 0;
}
