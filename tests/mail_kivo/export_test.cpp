// The export body against a real bridge and the test peer, with stored
// records whose attachments carry their data (no server is needed): repeats
// answer from the receipts, a partial failure is retried without duplicates,
// a "prepared" deposit is resumed, the vault's payload limit holds at ±1, a
// shrunk attachment list and a database that cannot be opened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fs.hpp"
#include "deposit.hpp"
#include "fixture.hpp"
#include "mail_kivo/export_body.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "quarrybox_transfer.hpp"
#include "support/crypto.hpp"
#include "transfer_records.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_kivo {
namespace {

namespace qt = quarrybox::transfer;
namespace tp = quarrybox::test_peer;
using quarrybox::testing::names_in;

std::string data_url(const std::string& bytes) {
  return "data:application/octet-stream;base64," + crypto::base64_encode(bytes);
}

class Export : public quarrybox::testing::BridgeTest {
 protected:
  void SetUp() override {
    ui_language::UI_LANGUAGE_ENGLISH = true;
    context_.db_path = dir_ / "mail.sqlite3";
    vault_ = make_vault({.version = 1});  // an 8 MiB payload limit
    store({{"id", "local:m1"},
           {"account", "acc"},
           {"subject", "Faktura"},
           {"attachments", Json::array({Json{{"name", "a.txt"}, {"data", data_url("alpha")}},
                                        Json{{"name", "\x01/"}, {"data", data_url("beta")}},
                                        Json{{"name", "c.bin"}, {"data", data_url("gamma")}}})}});
  }
  void TearDown() override { ui_language::UI_LANGUAGE_ENGLISH = false; }

  void store(const Json& record) {
    auto db = mail_store::open_mail_store(*context_.db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(mail_store::upsert_message(*db, record));
  }

  ExportRequest request(AttachmentChoice indices, const std::string& id = kRequest) {
    return {vault_.target_id, "local:m1", std::move(indices), *parse_export_request_id(id)};
  }

  // "name status [message]" per file, or "error <text>".
  std::vector<std::string> run(const ExportRequest& r) {
    auto result = export_to_kivo(context_, keys(), r);
    if (!result) return {"error " + result.error()};
    std::vector<std::string> out;
    for (const KivoExportFile& f : result->files) {
      EXPECT_EQ(f.request_id, derive_deposit_id(r.request_id, file_number(f, r)));
      out.push_back(f.name + " " + f.status + (f.message ? " " + *f.message : ""));
    }
    return out;
  }
  // The file number whose deposit id the result names (0 or index + 1).
  std::uint64_t file_number(const KivoExportFile& f, const ExportRequest& r) {
    if (!r.attachments) return 0;
    for (std::uint64_t index : *r.attachments) {
      if (derive_deposit_id(r.request_id, index + 1) == f.request_id) return index + 1;
    }
    return UINT64_MAX;
  }

  // The packets in the vault's queue.
  std::vector<std::string> queue() {
    std::vector<std::string> packets;
    for (const std::string& name : names_in(qt::queue_directory(vault_.root))) {
      if (name.ends_with(".packet")) packets.push_back(name);
    }
    return packets;
  }

  static constexpr const char* kRequest = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  SourceContext context_;
  tp::Vault vault_;
};

TEST_F(Export, AttachmentsThenARepeatAnswersFromTheReceipts) {
  const auto r = request(std::vector<std::uint64_t>{0, 1});
  EXPECT_EQ(run(r),
            (std::vector<std::string>{"a.txt queued_unverified", "załącznik queued_unverified"}));
  std::vector<tp::ImportedFile> imported;
  ASSERT_EQ(*tp::import_queue(bridge(), vault_, {.imported = &imported}, keys()), 2);
  ASSERT_EQ(imported.size(), 2u);
  for (const auto& file : imported) {
    EXPECT_EQ(file.media_type, "application/octet-stream");
    EXPECT_EQ(file.sha256, crypto::sha256_hex(file.name == "a.txt" ? "alpha" : "beta"));
  }
  // The message is gone from the store: a repeat needs no mail data at all.
  std::filesystem::remove(*context_.db_path);
  EXPECT_EQ(run(r), (std::vector<std::string>{"Previous export 1 imported_receipt",
                                              "Previous export 2 imported_receipt"}));
  EXPECT_TRUE(queue().empty());
}

TEST_F(Export, PartialFailureIsRetriedWithoutDuplicates) {
  const auto r = request(std::vector<std::uint64_t>{0, 2});
  // The second file's data is broken at first.
  store({{"id", "local:m1"},
         {"account", "acc"},
         {"attachments", Json::array({Json{{"name", "a.txt"}, {"data", data_url("alpha")}},
                                      Json{{"name", "b"}, {"data", data_url("beta")}},
                                      Json{{"name", "c.bin"}, {"data", "data:;base64,@@@@"}}})}});
  EXPECT_EQ(run(r), (std::vector<std::string>{"a.txt queued_unverified",
                                              "c.bin failed Invalid attachment data."}));
  const std::vector<std::string> first = queue();
  ASSERT_EQ(first.size(), 1u);
  const std::string first_packet = testkit::read_file(qt::queue_directory(vault_.root) / first[0]);

  store({{"id", "local:m1"},
         {"account", "acc"},
         {"attachments", Json::array({Json{{"name", "a.txt"}, {"data", data_url("alpha")}},
                                      Json{{"name", "b"}, {"data", data_url("beta")}},
                                      Json{{"name", "c.bin"}, {"data", data_url("gamma")}}})}});
  EXPECT_EQ(run(r),
            (std::vector<std::string>{"a.txt queued_unverified", "c.bin queued_unverified"}));
  EXPECT_EQ(queue().size(), 2u);
  // The first packet is the very same file, not a new deposit.
  EXPECT_EQ(testkit::read_file(qt::queue_directory(vault_.root) / first[0]), first_packet);
}

TEST_F(Export, APreparedDepositIsResumedBeforeAnythingIsRead) {
  const auto r = request(std::vector<std::uint64_t>{2});
  ASSERT_EQ(run(r).size(), 1u);
  // The vault took the packet without a receipt: the deposit is "prepared".
  ASSERT_EQ(*tp::import_queue(bridge(), vault_, {.receipt = tp::ReceiptMode::none}, keys()), 1);
  const std::string deposit = derive_deposit_id(r.request_id, 3);
  EXPECT_EQ((*qt::read_request_state(keys(), vault_.target_id, deposit))->state, "prepared");
  std::filesystem::remove(*context_.db_path);
  EXPECT_EQ(run(r), std::vector<std::string>{"Previous export 3 queued_unverified"});
  EXPECT_EQ(queue(), std::vector<std::string>{deposit + ".packet"});
}

TEST_F(Export, PayloadLimitOfTheTargetAtPlusMinusOne) {
  const std::string at_limit(qt::kMaxPayloadBytesV1, 'x');
  store(
      {{"id", "local:m1"},
       {"account", "acc"},
       {"attachments", Json::array({Json{{"name", "fits"}, {"data", data_url(at_limit)}},
                                    Json{{"name", "over"}, {"data", data_url(at_limit + "y")}}})}});
  EXPECT_EQ(run(request(std::vector<std::uint64_t>{0, 1})),
            (std::vector<std::string>{
                "fits queued_unverified",
                "over failed The attachment exceeds the vault limit. The original remains in "
                "your mailbox."}));
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(Export, ShrunkAttachmentListAndUnknownTarget) {
  EXPECT_EQ(run(request(std::vector<std::uint64_t>{2, 7})),
            (std::vector<std::string>{
                "c.bin queued_unverified",
                "Attachment 8 failed The attachment list changed. Select the files again."}));
  auto r = request(std::nullopt, "00112233-4455-4677-8899-aabbccddeeff");
  r.target_id = crypto::uuid_v4();
  EXPECT_EQ(run(r),
            std::vector<std::string>{
                "error The vault is not connected. Enable the Velmora connection in Kivo."});
  // Without attachment data the message must come from its server: here its
  // account is not connected, so the file fails with that text.
  store({{"id", "local:m1"}, {"account", "acc"}});
  EXPECT_EQ(
      run(request(std::vector<std::uint64_t>{0}, "00112233-4455-4677-8899-aabbccddeeff")),
      std::vector<std::string>{"File 1 failed The account is not connected. Open Add account."});
}

TEST_F(Export, DatabaseThatCannotBeOpenedFailsOnlyTheNewFiles) {
  ASSERT_EQ(run(request(std::vector<std::uint64_t>{0, 1})).size(), 2u);
  std::filesystem::remove(*context_.db_path);
  const std::string db = "Could not read or write the local mail database.";
  EXPECT_EQ(run(request(std::vector<std::uint64_t>{0, 1, 2})),
            (std::vector<std::string>{"File 1 queued_unverified", "File 2 queued_unverified",
                                      "File 3 failed " + db}));
  EXPECT_FALSE(std::filesystem::exists(*context_.db_path));  // never created
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(Export, AFailedStateQueryIsReportedAndNotDeposited) {
  const auto r = request(std::vector<std::uint64_t>{0, 1});
  ASSERT_EQ(run(r).size(), 2u);
  // A damaged spool entry of the first file makes its state unreadable.
  const auto entry =
      bridge() / "outbox" / vault_.target_id / (derive_deposit_id(r.request_id, 1) + ".bin");
  tp::corrupt_file(entry);
  auto result = run(request(std::vector<std::uint64_t>{0, 1, 2}));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_TRUE(result[0].starts_with("a.txt failed ")) << result[0];
  EXPECT_EQ(result[1], "załącznik queued_unverified");
  EXPECT_EQ(result[2], "c.bin queued_unverified");
  EXPECT_EQ(queue().size(), 3u);
}

}  // namespace
}  // namespace velmora::mail_kivo
