// The deposit pipeline end to end: this process deposits, the test peer (another
// process) imports, writes receipts and holds locks.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "bridge_fs.hpp"
#include "deposit.hpp"
#include "fixture.hpp"
#include "quarrybox_transfer.hpp"
#include "transfer_records.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;
using quarrybox::testing::names_in;
using quarrybox::testing::PeerLock;
using velmora::testkit::read_file;
using velmora::testkit::write_file;

// Fixture helpers that wrap the deposit API for one vault and read back its outbox and queue
// files.
class Deposit : public quarrybox::testing::BridgeTest {
 protected:
  // Deposits into the vault's target as a message, under the default name "list.eml".
  Result<RequestStatus> deposit(const test_peer::Vault& v, const std::string& id,
                                std::string_view payload, std::string_view name = "list.eml") {
    return deposit_file(keys(), v.target_id, id, name, kMediaMessage, payload);
  }
  // Reads the stored state without depositing; an error comes back as its debug name and an empty
  // lookup as "unknown", so tests compare one string.
  std::string state(const test_peer::Vault& v, const std::string& id) {
    auto s = read_request_state(keys(), v.target_id, id);
    if (!s) return std::string(debug_name(s.error()));
    return *s ? (*s)->state : "unknown";
  }
  // Gives the state on success or the error's debug name on failure, so one string covers both
  // outcomes.
  static std::string kind_or_state(const Result<RequestStatus>& r) {
    return r ? r->state : std::string(debug_name(r.error()));
  }
  // Spool entries live under bridge/outbox/<target id>; packets live in the vault's queue
  // directory as <id>.packet.
  fs::path outbox(const test_peer::Vault& v) const { return bridge() / "outbox" / v.target_id; }
  fs::path packet(const test_peer::Vault& v, const std::string& id) const {
    return queue_directory(v.root) / (id + ".packet");
  }
  // Rewrites the stored spool entry with one change to its packet.
  void change_spool(const test_peer::Vault& v, const std::string& id,
                    const std::function<void(Wire&)>& change) {
    // Unprotects the stored entry with the bridge keys, parses it, applies the change to its
    // packet and writes it back protected under the same name.
    const fs::path entry = outbox(v) / (id + ".bin");
    auto plain = protect_local_data(read_file(entry), ProtectDirection::unprotect, keys());
    auto spool = parse_spool(plain->view());
    change(spool->wire);
    auto json = serialize_spool(*spool);
    fs::remove(entry);
    ASSERT_TRUE(test_peer::write_protected(entry, json->view(), keys()).ok());
  }
};

// Each case breaks one request limit: an empty name, a 256-character name, a payload one byte over
// kMaxPayloadBytes, or a media type that is not accepted; all give Limit.
TEST_F(Deposit, RequestLimitsComeBeforeAnyFile) {
  const std::string target = velmora::crypto::uuid_v4();
  const std::string id = velmora::crypto::uuid_v4();
  struct Case {
    std::string name;
    std::size_t size;
    std::string media;
  };
  for (const Case& c :
       {Case{"", 1, "message/rfc822"}, Case{std::string(256, 'n'), 1, "message/rfc822"},
        Case{"a", kMaxPayloadBytes + 1, "message/rfc822"}, Case{"a", 1, "text/plain"}}) {
    const std::string payload(c.size, 'x');
    EXPECT_EQ(deposit_file(keys(), target, id, c.name, c.media, payload).error(), K::Limit);
  }
  // Identifiers that are not UUIDs give Invalid, both for the request id and for the target.
  EXPECT_EQ(deposit_file(keys(), target, "X", "a", kMediaMessage, "x").error(), K::Invalid);
  EXPECT_EQ(deposit_file(keys(), "X", id, "a", kMediaMessage, "x").error(), K::Invalid);
  // None of these refusals created the bridge folder under LOCALAPPDATA, so they are decided
  // before any file is touched.
  EXPECT_FALSE(fs::exists(local_ / "Orrisfield"));
  // A 255-character name passes the limits and fails only because no vault is provisioned for a
  // random target.
  EXPECT_EQ(deposit_file(keys(), target, id, std::string(255, 'n'), kMediaAttachment, "x").error(),
            K::UnknownTarget);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With no root variable left, deposit, resume and state lookup all fail with Path.
  EXPECT_EQ(deposit_file(keys(), target, id, "a", kMediaMessage, "x").error(), K::Path);
  EXPECT_EQ(resume_request(keys(), target, id).error(), K::Path);
  EXPECT_EQ(read_request_state(keys(), target, id).error(), K::Path);
}

TEST_F(Deposit, QueuedThenImportedAndRepeatsChangeNothing) {
  const auto v = make_vault();
  const std::string id = velmora::crypto::uuid_v4();
  // Before any deposit the lookup finds nothing and the helper yields "unknown".
  EXPECT_EQ(state(v, id), "unknown");
  EXPECT_EQ(kind_or_state(deposit(v, id, "From: a\r\n\r\nbody")), "queued_unverified");
  EXPECT_EQ(state(v, id), "queued_unverified");
  // The queued packet parses, names the vault's target and carries a 64-character auth field.
  const std::string packet_bytes = read_file(packet(v, id));
  auto wire = parse_wire(packet_bytes);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire->target_id, v.target_id);
  EXPECT_EQ(wire->auth.size(), 64u);

  EXPECT_EQ(kind_or_state(deposit(v, id, "From: a\r\n\r\nbody")), "queued_unverified");
  EXPECT_EQ(read_file(packet(v, id)), packet_bytes);  // the very same packet, not a new one
  // The outbox keeps one spool entry per request, so the repeat made no second one.
  EXPECT_EQ(names_in(outbox(v)), std::vector<std::string>{id + ".bin"});

  // The peer imports from the queue and writes a receipt; afterwards the packet is gone, and a
  // repeated deposit or a resume reports imported_receipt without queueing again.
  EXPECT_EQ(peer_import(v), "1");
  EXPECT_FALSE(fs::exists(packet(v, id)));
  EXPECT_EQ(kind_or_state(deposit(v, id, "From: a\r\n\r\nbody")), "imported_receipt");
  EXPECT_EQ(state(v, id), "imported_receipt");
  EXPECT_EQ(kind_or_state(resume_request(keys(), v.target_id, id)), "imported_receipt");
  EXPECT_FALSE(fs::exists(packet(v, id)));
}

TEST_F(Deposit, ConsumedWithoutReceiptIsPreparedAndDeliveredAgain) {
  const auto v = make_vault();
  const std::string id = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit(v, id, "payload").ok());
  const std::string packet_bytes = read_file(packet(v, id));
  // With "none" the peer consumes the packet but writes no receipt, so the request falls back to
  // prepared.
  EXPECT_EQ(peer_import(v, "none"), "1");
  EXPECT_EQ(state(v, id), "prepared");
  // Resume rebuilds the byte-identical packet from the spool entry; a repeated deposit does the
  // same after a second consumption.
  EXPECT_EQ(kind_or_state(resume_request(keys(), v.target_id, id)), "queued_unverified");
  EXPECT_EQ(read_file(packet(v, id)), packet_bytes);
  EXPECT_EQ(peer_import(v, "none"), "1");
  EXPECT_EQ(kind_or_state(deposit(v, id, "payload")), "queued_unverified");
  EXPECT_EQ(read_file(packet(v, id)), packet_bytes);
  // Resuming an id that was never deposited is Invalid.
  EXPECT_EQ(resume_request(keys(), v.target_id, velmora::crypto::uuid_v4()).error(), K::Invalid);
}

TEST_F(Deposit, SameIdentifiersWithOtherContentConflict) {
  const auto v = make_vault();
  const std::string id = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit(v, id, "payload").ok());
  const std::string spool_bytes = read_file(outbox(v) / (id + ".bin"));
  const std::string packet_bytes = read_file(packet(v, id));
  // This payload's bytes differ from the stored one; like another file name under the same ids it
  // gives Conflict and leaves spool entry and packet untouched.
  EXPECT_EQ(deposit(v, id, "paylоad").error(), K::Conflict);
  EXPECT_EQ(deposit(v, id, "payload", "other.eml").error(), K::Conflict);
  EXPECT_EQ(read_file(outbox(v) / (id + ".bin")), spool_bytes);
  EXPECT_EQ(read_file(packet(v, id)), packet_bytes);
  // A packet in the queue with other bytes under the same name.
  fs::remove(packet(v, id));
  write_file(packet(v, id), "{}");
  EXPECT_EQ(deposit(v, id, "payload").error(), K::Conflict);
  // The state lookup reports the same Conflict.
  EXPECT_EQ(state(v, id), "Conflict");
}

// Three requests each meet a receipt that does not fit: one for other content, one malformed, one
// planted by the test.
TEST_F(Deposit, ReceiptsThatDoNotMatch) {
  const auto v = make_vault();
  const std::string wrong = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit(v, wrong, "a").ok());
  EXPECT_EQ(peer_import(v, "wrong"), "1");
  EXPECT_EQ(deposit(v, wrong, "a").error(), K::Conflict);  // compares the fingerprint
  EXPECT_EQ(state(v, wrong), "imported_receipt");          // these do not
  EXPECT_EQ(kind_or_state(resume_request(keys(), v.target_id, wrong)), "imported_receipt");

  const std::string malformed = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit(v, malformed, "b").ok());
  EXPECT_EQ(peer_import(v, "malformed"), "1");
  // A malformed receipt gives Invalid and is left in place as <id>.done.
  EXPECT_EQ(deposit(v, malformed, "b").error(), K::Invalid);
  EXPECT_EQ(state(v, malformed), "Invalid");
  EXPECT_TRUE(fs::exists(outbox(v) / (malformed + ".done")));

  const std::string later = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit(v, later, "c").ok());
  // This receipt is written by the test itself under the bridge keys, not by the peer; lookup and
  // resume both treat it as Conflict.
  CompactReceipt receipt{2, v.target_id, later, std::string(64, '0'), ""};
  ASSERT_TRUE(test_peer::write_protected(outbox(v) / (later + ".done"),
                                         serialize_receipt(receipt)->view(), keys())
                  .ok());
  EXPECT_EQ(state(v, later), "Conflict");
  EXPECT_EQ(resume_request(keys(), v.target_id, later).error(), K::Conflict);
}

TEST_F(Deposit, ChangedAuthenticationOrDamagedSpoolEntry) {
  const auto v = make_vault();
  const std::string id = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit(v, id, "payload").ok());
  EXPECT_EQ(peer_import(v, "none"), "1");
  // Swaps one character of the auth field between two lower-case letters, so the entry still
  // parses but fails authentication.
  change_spool(v, id, [](Wire& w) { w.auth[5] = w.auth[5] == 'a' ? 'b' : 'a'; });
  EXPECT_EQ(deposit(v, id, "payload").error(), K::Authentication);
  EXPECT_EQ(resume_request(keys(), v.target_id, id).error(), K::Authentication);
  // An upper-case letter in the auth field gives Invalid rather than Authentication.
  change_spool(v, id, [](Wire& w) { w.auth[5] = 'A'; });
  EXPECT_EQ(resume_request(keys(), v.target_id, id).error(), K::Invalid);
  change_spool(v, id, [](Wire& w) { w.ciphertext += "A"; });  // not canonical Base64
  EXPECT_EQ(resume_request(keys(), v.target_id, id).error(), K::Invalid);
  // None of the failed resumes queued a packet.
  EXPECT_FALSE(fs::exists(packet(v, id)));

  // Damage to the protected file itself is Protection, for resume and lookup alike.
  test_peer::corrupt_file(outbox(v) / (id + ".bin"));
  EXPECT_EQ(resume_request(keys(), v.target_id, id).error(), K::Protection);
  EXPECT_EQ(state(v, id), "Protection");
}

TEST_F(Deposit, FullOrMissingQueueKeepsTheSpoolEntry) {
  const auto v = make_vault();
  const fs::path queue = queue_directory(v.root);
  // The queue's .LOCK is not counted, so the sixteen filler entries fill the queue.
  write_file(queue / ".LOCK", "");
  test_peer::fill_queue(v, 16);
  const std::string id = velmora::crypto::uuid_v4();
  // The queue refuses the packet with Limit, but the spool entry already written stays, leaving
  // the request prepared for a later resume.
  EXPECT_EQ(deposit(v, id, "payload").error(), K::Limit);
  EXPECT_TRUE(fs::exists(outbox(v) / (id + ".bin")));
  EXPECT_EQ(state(v, id), "prepared");
  fs::remove(queue / "other-0");  // 15 entries: room for one more
  EXPECT_EQ(kind_or_state(resume_request(keys(), v.target_id, id)), "queued_unverified");

  const std::string second = velmora::crypto::uuid_v4();
  // With the queue directory gone the deposit is Io; the spool entry again survives and a resume
  // succeeds once the directory exists.
  test_peer::remove_queue(v);
  EXPECT_EQ(deposit(v, second, "payload").error(), K::Io);
  EXPECT_TRUE(fs::exists(outbox(v) / (second + ".bin")));
  EXPECT_EQ(state(v, second), "prepared");
  fs::create_directories(queue);
  EXPECT_EQ(kind_or_state(resume_request(keys(), v.target_id, second)), "queued_unverified");
}

// A peer holding the bridge lock makes deposit and resume fail at once with Busy instead of
// waiting.
TEST_F(Deposit, LocksHeldByAnotherProcessAnswerBusyAtOnce) {
  const auto v = make_vault();
  const std::string id = velmora::crypto::uuid_v4();
  {
    PeerLock held(bridge());
    ASSERT_TRUE(held.locked());
    EXPECT_EQ(deposit(v, id, "payload").error(), K::Busy);
    EXPECT_EQ(resume_request(keys(), v.target_id, id).error(), K::Busy);
    EXPECT_EQ(state(v, id), "unknown");  // takes no lock
  }
  {
    // With only the queue locked, the deposit wrote its spool entry before failing with Busy, so
    // the state reads prepared.
    PeerLock held(queue_directory(v.root));
    ASSERT_TRUE(held.locked());
    EXPECT_EQ(deposit(v, id, "payload").error(), K::Busy);
    EXPECT_EQ(state(v, id), "prepared");
  }
  // Once both locks are free the same deposit queues normally.
  EXPECT_EQ(kind_or_state(deposit(v, id, "payload")), "queued_unverified");
}

// The default vault's grant bounds payloads at kMaxPayloadBytesV1: one byte over gives Limit,
// exactly the bound queues.
TEST_F(Deposit, PayloadBoundOfAVersionOneGrant) {
  const auto v = make_vault();
  const std::string big(kMaxPayloadBytesV1 + 1, 'x');
  EXPECT_EQ(deposit(v, velmora::crypto::uuid_v4(), big).error(), K::Limit);
  EXPECT_EQ(kind_or_state(deposit(v, velmora::crypto::uuid_v4(), std::string_view(big).substr(1))),
            "queued_unverified");
}

// Sixteen deposits the vault consumed without a receipt fill the outbox for a
// new deposit, while a repeat of one of them still goes through.
TEST_F(Deposit, OutboxBoundForDepositsWithoutReceipt) {
  const auto v = make_vault();
  std::vector<std::string> ids;
  // Each of sixteen requests is queued and then consumed without a receipt, so its spool entry
  // stays in the outbox.
  for (int i = 0; i < 16; ++i) {
    ids.push_back(velmora::crypto::uuid_v4());
    ASSERT_EQ(kind_or_state(deposit(v, ids.back(), "file " + std::to_string(i))),
              "queued_unverified");
    ASSERT_EQ(peer_import(v, "none"), "1");
  }
  // A seventeenth, new request is refused as Limit.
  EXPECT_EQ(deposit(v, velmora::crypto::uuid_v4(), "one more").error(), K::Limit);
  // A repeat of an existing request reuses its entry and is not counted as new.
  EXPECT_EQ(kind_or_state(deposit(v, ids[3], "file 3")), "queued_unverified");
}

// The outbox's byte bound counts the new entry: an outbox that the new entry
// fills exactly is accepted, one byte more is not.
TEST_F(Deposit, OutboxByteBoundIncludesTheNewEntry) {
  // One deposit gives the entry size e; both payloads are nine bytes, so the second entry is also
  // e bytes.
  const auto v = make_vault();
  ASSERT_TRUE(deposit(v, velmora::crypto::uuid_v4(), "same size").ok());
  const auto names = names_in(outbox(v));
  ASSERT_EQ(names.size(), 1u);
  const std::uint64_t entry = fs::file_size(outbox(v) / names[0]);
  // First entry plus filler plus new entry comes to e + (71303168 - 2e + 1) + e = 71303168 + 1
  // bytes, one over the bound, so the deposit is Limit.
  write_file(outbox(v) / "other", std::string(71303168 - 2 * entry + 1, 'o'));
  const std::string second = velmora::crypto::uuid_v4();
  EXPECT_EQ(deposit(v, second, "sama size").error(), K::Limit);
  // One byte less makes the total exactly 71303168, which is accepted.
  fs::resize_file(outbox(v) / "other", 71303168 - 2 * entry);
  EXPECT_EQ(kind_or_state(deposit(v, second, "sama size")), "queued_unverified");
  EXPECT_EQ(fs::file_size(outbox(v) / (second + ".bin")), entry);
}

TEST_F(Deposit, FailedSpoolWriteLeavesNoPendingFile) {
  const auto v = make_vault();
  ASSERT_TRUE(ensure_directory(outbox(v)).ok());
  const std::string id = velmora::crypto::uuid_v4();
  // The child lowers its file-size limit to 8192 bytes and ignores SIGXFSZ, so writing the
  // 100000-byte spool entry fails with Io instead of killing it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = deposit(v, id, std::string(100000, 'p'));
    ::_exit(!r.ok() && r.error() == K::Io ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Neither a pending spool file nor a packet remains after the failed write.
  EXPECT_TRUE(names_in(outbox(v)).empty());
  EXPECT_EQ(names_in(queue_directory(v.root)), std::vector<std::string>{});
}

TEST_F(Deposit, LinkInTheBridgeChainIsRefused) {
  const auto v = make_vault();
  // LOCALAPPDATA now leads through a directory link to the real local folder; deposit and target
  // listing both refuse it as Path.
  fs::create_directory_symlink(local_, tmp("local-link"));
  ::setenv("LOCALAPPDATA", tmp("local-link").c_str(), 1);
  EXPECT_EQ(deposit(v, velmora::crypto::uuid_v4(), "x").error(), K::Path);
  EXPECT_EQ(list_targets(keys()).error(), K::Path);
}

// Each directory a deposit works in, exchanged for a link to an outside folder
// right after the deposit checked it: the deposit ends in Path and nothing
// reaches the outside folder.
TEST_F(Deposit, DirectorySwappedAfterTheCheckIsPathAndNothingLeavesTheBridge) {
  const auto v = make_vault();
  const fs::path outside = tmp("outside");
  fs::create_directories(outside);
  // Each directory in turn, from the bridge root down to the vault's queue, is exchanged for a
  // link to outside right after the deposit checks it.
  for (const fs::path& dir :
       {bridge(), bridge() / "outbox", outbox(v), bridge() / "targets", queue_directory(v.root)}) {
    SCOPED_TRACE(dir.native());
    const std::string id = velmora::crypto::uuid_v4();
    {
      quarrybox::testing::SwapAfterCheck swap(dir, outside);
      EXPECT_EQ(kind_or_state(deposit(v, id, "payload")), "Path");
      EXPECT_TRUE(swap.swapped());
      EXPECT_TRUE(names_in(outside).empty());
    }
    // Once the directory is back, the same deposit goes through.
    EXPECT_EQ(kind_or_state(deposit(v, id, "payload")), "queued_unverified");
  }
  // Across all rounds the outside folder never received a file.
  EXPECT_TRUE(names_in(outside).empty());
}

TEST_F(Deposit, TheAgeCommandDecryptsOurPackets) {
  // A managed version 2 vault, a non-ASCII file name and a payload over 3 MiB; the peer is told to
  // decrypt with the age command.
  const auto v = make_vault({.managed = true, .version = 2});
  const std::string id = velmora::crypto::uuid_v4();
  ASSERT_TRUE(deposit_file(keys(), v.target_id, id, "zdjęcie.jpg", kMediaAttachment,
                           std::string(3 * 1024 * 1024 + 5, 'j'))
                  .ok());
  EXPECT_EQ(peer_import(v, "good", /*age_command=*/true), "1");
  EXPECT_EQ(state(v, id), "imported_receipt");
}

// Forty deposits in a row to one target, the vault importing between them, all
// end imported; then a 25 MiB file and three more to the same target succeed.
// Without the removal of imported spool entries the 17th deposit would fail.
TEST_F(Deposit, ManyDepositsAndALargeFileToOneTarget) {
  const auto v = make_vault({.managed = true, .version = 2});
  // One round: deposit, let the peer import with a receipt, then a repeat must report
  // imported_receipt.
  auto one = [&](const std::string& payload) {
    const std::string id = velmora::crypto::uuid_v4();
    EXPECT_EQ(kind_or_state(deposit(v, id, payload)), "queued_unverified");
    EXPECT_EQ(peer_import(v), "1");
    EXPECT_EQ(kind_or_state(deposit(v, id, payload)), "imported_receipt");
  };
  for (int i = 0; i < 40; ++i) one("message " + std::to_string(i));
  // The largest allowed payload goes through the same round.
  one(std::string(kMaxPayloadBytes, 'L'));
  for (int i = 0; i < 3; ++i) one("after the large file " + std::to_string(i));
  int spool_entries = 0;
  // Counts the .bin entries left in the outbox; at most one may remain.
  for (const std::string& n : names_in(outbox(v))) spool_entries += n.ends_with(".bin");
  EXPECT_LE(spool_entries, 1);
}

}  // namespace
}  // namespace quarrybox::transfer
