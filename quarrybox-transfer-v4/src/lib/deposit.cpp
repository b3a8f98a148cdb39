/*
 * Deposits a file for a vault target and reports how far each deposit has come. Under the bridge
 * ".LOCK", deposit_file loads the target's grant, fingerprints the serialized request with an HMAC
 * keyed by the grant capability, age-encrypts it, stores it as a protected spool entry "<id>.bin"
 * in the target's outbox, and hands it to deliver_packet. deliver_packet checks the wire's MAC
 * again, then writes a ".packet" into the vault queue under that queue's own lock. A receipt
 * "<id>.done" beside a spool entry marks an import, and every path consults it first.
 * resume_request delivers a stored entry again; read_request_state only reads and takes no lock.
 */
#include "deposit.hpp"

#include <sodium.h>
#include <unistd.h>

#include <optional>

#include "age_encryption.hpp"
#include "bridge_fs.hpp"
#include "local_protection.hpp"
#include "quarrybox_transfer.hpp"
#include "support/crypto.hpp"
#include "vault_targets.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

// The list bounds make a listing fail outright when exceeded. The usage checks refuse a write that
// would pass them. At most 16 spool entries may wait per target.
constexpr std::uint64_t kOutboxMaxEntries = 4112;
constexpr std::uint64_t kOutboxMaxBytes = 71303168;
constexpr std::size_t kOutboxMaxSpoolEntries = 16;
constexpr std::uint64_t kQueueMaxEntries = 16;
constexpr std::uint64_t kQueueMaxBytes = 67108864;

// A read failure passes through unchanged; anything wrong with the sealed bytes is answered by
// protect_local_data.
Result<SecretBytes> read_protected(const CheckedDirectory& dir, std::string_view name,
                                   std::uint64_t limit, LocalKeySource& keys) {
  auto sealed = dir.read(name, limit);
  if (!sealed) return sealed.error();
  return protect_local_data(sealed->view(), ProtectDirection::unprotect, keys);
}

// receipt_path yields the same ".done" name from a spool path by replacing its extension.
std::string spool_name(std::string_view deposit_id) { return std::string(deposit_id) + ".bin"; }
std::string receipt_name(std::string_view deposit_id) { return std::string(deposit_id) + ".done"; }

// true: a receipt for the deposit is present and matches (the fingerprint too,
// when one is given); false: no receipt. A receipt that does not parse is
// Invalid, one that parses but does not match is Conflict; it stays in place.
Result<bool> matching_receipt(const CheckedDirectory& outbox, std::string_view target_id,
                              std::string_view deposit_id, const std::string* fingerprint,
                              LocalKeySource& keys) {
  // A null fingerprint compares identifiers only. known_deposit relies on this when it has no
  // request to fingerprint.
  const std::string receipt_file = receipt_name(deposit_id);
  auto present = outbox.probe(receipt_file);
  if (!present) return present.error();
  if (!*present) return false;
  auto plain = read_protected(outbox, receipt_file, kReceiptFileLimit, keys);
  if (!plain) return plain.error();
  auto receipt = parse_receipt(plain->view());
  // Every parse failure becomes Invalid, whatever the parser reported.
  if (!receipt) return K::Invalid;
  if (receipt->version != 1 || receipt->target_id != target_id ||
      receipt->deposit_id != deposit_id || (fingerprint && receipt->fingerprint != *fingerprint))
    return K::Conflict;
  return true;
}

// The stored spool entry, or nothing when there is none.
Result<std::optional<Spool>> stored_spool(const CheckedDirectory& outbox,
                                          std::string_view deposit_id, LocalKeySource& keys) {
  // Absent gives an empty optional and an unparsable entry gives Invalid. The spool version is not
  // checked here, so each caller checks it.
  const std::string entry = spool_name(deposit_id);
  auto present = outbox.probe(entry);
  if (!present) return present.error();
  if (!*present) return std::optional<Spool>();
  auto plain = read_protected(outbox, entry, kSpoolFileLimit, keys);
  if (!plain) return plain.error();
  auto spool = parse_spool(plain->view());
  if (!spool) return K::Invalid;
  return std::optional<Spool>(std::move(spool).value());
}

// The target's outbox B/outbox/<target id>, or nothing while it does not exist.
Result<std::optional<CheckedDirectory>> existing_outbox(const CheckedDirectory& bridge,
                                                        std::string_view target_id) {
  // Never creates anything: a missing "outbox" or target directory yields nothing, which
  // deposit_file reads as "no receipt yet".
  auto outboxes = bridge.child_if_present("outbox");
  if (!outboxes) return outboxes.error();
  if (!*outboxes) return std::optional<CheckedDirectory>();
  return (*outboxes)->child_if_present(target_id);
}

RequestStatus status_of(std::string_view target_id, std::string_view deposit_id,
                        std::string_view state) {
  return {std::string(target_id), std::string(deposit_id), std::string(state)};
}

// The vault confirms each import with a receipt beside the spool entry; an entry
// whose matching receipt exists has served its purpose. Without this the outbox
// would fill for good: nothing else ever removes an entry, and a new deposit needs
// fewer than 16 entries (and room within the byte bound) per target. The receipt
// stays, so a repeat of the imported deposit is still answered by it first. Runs
// under the bridge lock; an entry that cannot be read or matched is left alone.
void remove_imported_spool_entries(const CheckedDirectory& outbox, std::string_view target_id,
                                   LocalKeySource& keys) {
  // Only ".bin" entries are considered; receipts are never removed here.
  auto entries = outbox.list("bin", kOutboxMaxEntries, kOutboxMaxBytes);
  if (!entries) return;  // the listing below reports the same failure
  for (const std::string& entry : *entries) {
    // For example "abc.bin" gives "abc".
    const std::string deposit_id = entry.substr(0, entry.size() - 4);  // less ".bin"
    // A name that is not a canonical id cannot come from a deposit and is skipped rather than
    // removed.
    if (!check_canonical_id(deposit_id)) continue;
    auto spool = stored_spool(outbox, deposit_id, keys);
    if (!spool || !spool->has_value()) continue;
    const Spool& s = **spool;
    if (s.version != 1 || s.wire.target_id != target_id || s.wire.deposit_id != deposit_id)
      continue;
    auto imported = matching_receipt(outbox, target_id, deposit_id, &s.fingerprint, keys);
    // A failed removal is ignored; the entry then still counts toward the 16.
    if (imported && *imported) (void)outbox.remove(entry);
  }
}

// Counts pending spool entries. It fails with the listing when the outbox exceeds its entry or
// byte bound.
Result<std::size_t> spool_entry_count(const CheckedDirectory& outbox) {
  auto entries = outbox.list("bin", kOutboxMaxEntries, kOutboxMaxBytes);
  if (!entries) return entries.error();
  return entries->size();
}

}  // namespace

// HMAC-SHA256 keyed by the 32 bytes decoded from the capability's 64 hex characters. The message
// is the domain label, NUL, step, NUL, target id, deposit id, the data length in 8 bytes, then the
// data. The result is hex-encoded. A malformed capability fails before sodium is touched.
Result<std::string> transfer_mac(std::string_view capability, std::string_view step,
                                 std::string_view target_id, std::string_view deposit_id,
                                 std::string_view data) {
  auto key = decode_hex_key(capability);
  if (!key) return key.error();
  require_sodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key->bytes(), key->size());
  auto feed = [&](std::string_view part) {
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                  part.size());
  };
  const char zero = '\0';
  // The length is little-endian: 300 bytes of data (0x12C) gives 2C 01 00 00 00 00 00 00.
  unsigned char length[8];
  std::uint64_t n = data.size();
  for (unsigned char& b : length) {
    b = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  feed(kMacDomainLabel);
  feed({&zero, 1});
  feed(step);
  feed({&zero, 1});
  feed(target_id);
  feed(deposit_id);
  feed({reinterpret_cast<const char*>(length), 8});
  feed(data);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  // The state and the raw MAC derive from the key, so both are wiped; only the hex copy leaves.
  sodium_memzero(&state, sizeof state);
  std::string out = hex_encode({reinterpret_cast<const char*>(mac), sizeof mac});
  sodium_memzero(mac, sizeof mac);
  return out;
}

Result<SecretBytes> encode_packet(const Wire& wire) { return serialize_wire(wire); }

// Both ids are validated before joining, so the result is always
// bridge/outbox/<target>/<deposit>.bin with single-entry names.
Result<fs::path> spool_path(const fs::path& bridge, std::string_view target_id,
                            std::string_view deposit_id) {
  QB_TRY(check_canonical_id(target_id));
  QB_TRY(check_canonical_id(deposit_id));
  return bridge / "outbox" / std::string(target_id) / (std::string(deposit_id) + ".bin");
}

fs::path queue_directory(const fs::path& root) { return root / "inbox-lab" / "bridge-queue"; }

Result<fs::path> queue_packet_path(const fs::path& root, std::string_view deposit_id) {
  QB_TRY(check_canonical_id(deposit_id));
  return queue_directory(root) / (std::string(deposit_id) + ".packet");
}

fs::path receipt_path(const fs::path& spool_entry) {
  fs::path p = spool_entry;
  p.replace_extension("done");
  return p;
}

// Checks come in a fixed order: identity against the grant, then version and ids, then the text
// bound, the base64 decode and the MAC. Only then does it open the vault root, lock the queue and
// write.
Status deliver_packet(const Grant& grant, const Wire& wire) {
  if (wire.target_id != grant.id) return K::Conflict;
  if (wire.version != 1) return K::Invalid;
  QB_TRY(check_canonical_id(wire.target_id));
  QB_TRY(check_canonical_id(wire.deposit_id));
  // The encoded text is bounded before decoding, so an oversized text is never decoded.
  if (wire.ciphertext.size() > kMaxCiphertextText) return K::Limit;
  {
    auto ciphertext = velmora::crypto::base64_decode(wire.ciphertext);
    if (!ciphertext) return K::Invalid;
    // Each return from this block wipes the decoded ciphertext, including the early Limit and
    // error returns.
    struct WipeOnExit {
      std::string& bytes;
      ~WipeOnExit() { velmora::crypto::wipe(bytes); }
    } wipe_ciphertext{*ciphertext};
    if (ciphertext->size() > kMaxCiphertextBytes) return K::Limit;
    // The capability is decoded here only to refuse a malformed one. The given auth must decode to
    // exactly 32 bytes, so the comparison below always covers 32.
    auto key = decode_hex_key(grant.capability.view());
    if (!key) return key.error();
    auto given = decode_hex_key(wire.auth);
    if (!given) return given.error();
    auto expected = transfer_mac(grant.capability.view(), "deposit", wire.target_id,
                                 wire.deposit_id, *ciphertext);
    if (!expected) return expected.error();
    auto expected_bytes = decode_hex_key(*expected);
    velmora::crypto::wipe(*expected);
    // sodium_memcmp takes the same time wherever the bytes differ.
    if (sodium_memcmp(expected_bytes->data(), given->data(), 32) != 0) return K::Authentication;
  }
  auto root = open_vault_root(grant.root, grant.vault_id, grant.storage);
  if (!root) return root.error();
  const std::string packet = std::string(wire.deposit_id) + ".packet";
  // The vault provides the queue directory; it is never made here.
  auto inbox = root->child("inbox-lab");
  if (!inbox) return inbox.error();
  auto queue = inbox->child("bridge-queue");
  if (!queue) return queue.error();
  // Held until return, so the probe, the bound checks and the write see one consistent queue.
  auto lock = queue->lock();
  if (!lock) return lock.error();
  auto bytes = encode_packet(wire);
  if (!bytes) return bytes.error();
  // The bounds apply only to a new packet. A packet already in the queue goes straight to
  // write_new.
  auto present = queue->probe(packet);
  if (!present) return present.error();
  if (!*present) {
    // Called only for its bounds: too many ".packet" entries or bytes fails here.
    QB_TRY(queue->list("packet", kQueueMaxEntries, kQueueMaxBytes));
    auto usage = queue->usage();
    if (!usage) return usage.error();
    // At most 15 existing entries, so the new packet makes at most 16. With 60 MiB used, an 8 MiB
    // packet gives 71303168 > 67108864, which is Limit.
    if (usage->entry_count > kQueueMaxEntries - 1 ||
        usage->total_bytes + bytes->size() > kQueueMaxBytes)
      return K::Limit;
  }
  return queue->write_new(packet, bytes->view(), kPacketFileLimit);
}

Result<RequestStatus> deposit_file(LocalKeySource& keys, std::string_view target_id,
                                   std::string_view deposit_id, std::string_view name,
                                   std::string_view media_type, std::string_view payload) {
  auto bridge = bridge_root();
  if (!bridge) return bridge.error();
  QB_TRY(check_canonical_id(target_id));
  QB_TRY(check_canonical_id(deposit_id));
  // These are checked before any directory is made or read.
  if (payload.size() > kMaxPayloadBytes || name.empty() || name.size() > 255 ||
      (media_type != kMediaAttachment && media_type != kMediaMessage))
    return K::Limit;
  // ensure creates missing components of the bridge path; the other entries only open.
  auto bridge_dir = CheckedDirectory::ensure(*bridge);
  if (!bridge_dir) return bridge_dir.error();
  // Held to the end, including delivery, so two deposits cannot both pass the spool count or write
  // the same entry.
  auto lock = bridge_dir->lock();
  if (!lock) return lock.error();
  auto grant = load_grant(*bridge_dir, target_id, keys);
  if (!grant) return grant.error();
  // Version 1 grants take a smaller payload bound. Version 2 needs storage details. Any other
  // version is Invalid.
  if (grant->version == 1) {
    if (payload.size() > kMaxPayloadBytesV1) return K::Limit;
  } else if (grant->version != 2 || !grant->storage) {
    return K::Invalid;
  }
  auto request = serialize_deposit_request(target_id, deposit_id, name, media_type, payload);
  if (!request) return request.error();
  if (request->size() > kMaxRequestBytes) return K::Limit;
  // Computed over the plain request, so the same inputs always give the same fingerprint; a stored
  // entry or receipt is matched against it.
  auto fingerprint =
      transfer_mac(grant->capability.view(), "request", target_id, deposit_id, request->view());
  if (!fingerprint) return fingerprint.error();

  auto found = existing_outbox(*bridge_dir, target_id);
  if (!found) return found.error();
  // A receipt is checked only when the outbox already exists. A receipt whose fingerprint differs
  // is Conflict, not a fresh deposit.
  if (*found) {
    auto imported = matching_receipt(**found, target_id, deposit_id, &*fingerprint, keys);
    if (!imported) return imported.error();
    if (*imported) return status_of(target_id, deposit_id, kStateImported);
  }

  // The Io placeholder is replaced on both branches before it is read.
  Result<CheckedDirectory> outbox = K::Io;
  if (*found) {
    outbox = std::move(**found);
  } else {
    auto outboxes = bridge_dir->ensure_child("outbox");
    if (!outboxes) return outboxes.error();
    outbox = outboxes->ensure_child(target_id);
  }
  if (!outbox) return outbox.error();
  auto existing = stored_spool(*outbox, deposit_id, keys);
  if (!existing) return existing.error();
  // A matching stored entry means the same request was already spooled. Its stored wire is
  // delivered again and nothing new is written, so a repeat never creates a second entry.
  if (existing->has_value()) {
    const Spool& s = **existing;
    if (s.version != 1 || s.fingerprint != *fingerprint || s.wire.target_id != target_id ||
        s.wire.deposit_id != deposit_id)
      return K::Conflict;
    QB_TRY(deliver_packet(*grant, s.wire));
    return status_of(target_id, deposit_id, kStateQueued);
  }

  // Pruning comes before counting, so imported entries do not hold places among the 16.
  remove_imported_spool_entries(*outbox, target_id, keys);
  auto count = spool_entry_count(*outbox);
  if (!count) return count.error();
  // With 16 entries pending, nothing more is spooled until receipts let some be pruned.
  if (*count >= kOutboxMaxSpoolEntries) return K::Limit;

  auto recipient = parse_age_recipient(grant->recipient);
  if (!recipient) return K::Invalid;
  auto ciphertext = age_encrypt(request->view(), *recipient);
  // Any failure of encryption is reported as Authentication.
  if (!ciphertext) return K::Authentication;
  if (ciphertext->size() > kMaxCiphertextBytes) return K::Limit;
  // The MAC covers the raw ciphertext bytes, the same bytes deliver_packet gets back by decoding
  // the base64 text.
  auto auth =
      transfer_mac(grant->capability.view(), "deposit", target_id, deposit_id, ciphertext->view());
  if (!auth) return auth.error();

  Spool spool;
  spool.fingerprint = *fingerprint;
  spool.wire.target_id = std::string(target_id);
  spool.wire.deposit_id = std::string(deposit_id);
  spool.wire.ciphertext = velmora::crypto::base64_encode(ciphertext->view());
  spool.wire.auth = std::move(*auth);
  auto spool_json = serialize_spool(spool);
  if (!spool_json) return spool_json.error();
  auto sealed = protect_local_data(spool_json->view(), ProtectDirection::protect, keys);
  if (!sealed) return sealed.error();

  // Usage counts every entry, receipts included, against the 4112-entry and 71303168-byte outbox
  // bounds.
  auto usage = outbox->usage();
  if (!usage) return usage.error();
  if (usage->entry_count > kOutboxMaxEntries - 1 ||
      usage->total_bytes + sealed->size() > kOutboxMaxBytes)
    return K::Limit;
  const std::string entry = spool_name(deposit_id);
  QB_TRY(outbox->write_new(entry, sealed->view(), kSpoolFileLimit));
  {
    // The entry must unprotect to exactly the serialized spool. Otherwise the result is Protection
    // before anything reaches the vault. The written entry stays either way.
    auto back = read_protected(*outbox, entry, kSpoolFileLimit, keys);
    if (!back || !(*back == *spool_json)) return K::Protection;
  }
  // If delivery fails, the spool entry remains, so resume_request or a repeat of this deposit can
  // deliver it later.
  QB_TRY(deliver_packet(*grant, spool.wire));
  return status_of(target_id, deposit_id, kStateQueued);
}

namespace {

// What the files say of a deposit whose packet is not compared with its receipt's
// fingerprint: its grant, then a matching receipt, else the stored spool entry
// (whose identifiers must be the deposit's), else nothing.
struct KnownDeposit {
  // The grant is always loaded. imported is true when a receipt matches, and spool is then left
  // empty.
  Grant grant;
  bool imported = false;
  std::optional<Spool> spool;
};

// The grant is loaded before deposit_id is checked, so an unknown target is reported first.
// read_request_state relies on the id check here.
Result<KnownDeposit> known_deposit(const CheckedDirectory& bridge, std::string_view target_id,
                                   std::string_view deposit_id, LocalKeySource& keys) {
  auto grant = load_grant(bridge, target_id, keys);
  if (!grant) return grant.error();
  QB_TRY(check_canonical_id(deposit_id));
  KnownDeposit known{std::move(grant).value(), false, std::nullopt};
  auto outbox = existing_outbox(bridge, target_id);
  if (!outbox) return outbox.error();
  if (!*outbox) return known;
  auto imported = matching_receipt(**outbox, target_id, deposit_id, nullptr, keys);
  if (!imported) return imported.error();
  known.imported = *imported;
  if (known.imported) return known;
  auto spool = stored_spool(**outbox, deposit_id, keys);
  if (!spool) return spool.error();
  known.spool = std::move(*spool);
  if (known.spool &&
      (known.spool->wire.target_id != target_id || known.spool->wire.deposit_id != deposit_id))
    return K::Conflict;
  return known;
}

}  // namespace

// Opens the bridge without creating it and takes its lock. No spool and no receipt is Invalid, and
// a spool of another version is Conflict.
Result<RequestStatus> resume_request(LocalKeySource& keys, std::string_view target_id,
                                     std::string_view deposit_id) {
  auto bridge = bridge_root();
  if (!bridge) return bridge.error();
  QB_TRY(check_canonical_id(target_id));
  QB_TRY(check_canonical_id(deposit_id));
  auto bridge_dir = CheckedDirectory::open(*bridge);
  if (!bridge_dir) return bridge_dir.error();
  auto lock = bridge_dir->lock();
  if (!lock) return lock.error();
  auto known = known_deposit(*bridge_dir, target_id, deposit_id, keys);
  if (!known) return known.error();
  if (known->imported) return status_of(target_id, deposit_id, kStateImported);
  if (!known->spool) return K::Invalid;
  if (known->spool->version != 1) return K::Conflict;
  QB_TRY(deliver_packet(known->grant, known->spool->wire));
  return status_of(target_id, deposit_id, kStateQueued);
}

// Reads only and takes no lock. It answers imported, queued or prepared, or nothing when neither a
// receipt nor a spool exists. A missing bridge is UnknownTarget.
Result<std::optional<RequestStatus>> read_request_state(LocalKeySource& keys,
                                                        std::string_view target_id,
                                                        std::string_view deposit_id) {
  using Answer = std::optional<RequestStatus>;
  auto bridge = bridge_root();
  if (!bridge) return bridge.error();
  QB_TRY(check_canonical_id(target_id));
  auto bridge_dir = CheckedDirectory::open_if_present(*bridge);
  if (!bridge_dir) return bridge_dir.error();
  if (!*bridge_dir) return K::UnknownTarget;  // no bridge: no grant either
  auto known = known_deposit(**bridge_dir, target_id, deposit_id, keys);
  if (!known) return known.error();
  if (known->imported) return Answer(status_of(target_id, deposit_id, kStateImported));
  if (!known->spool) return Answer();
  auto bytes = encode_packet(known->spool->wire);
  if (!bytes) return bytes.error();
  const std::string packet = std::string(deposit_id) + ".packet";
  // The queue is reached by path from the grant's root; a missing queue means the packet cannot be
  // there yet.
  auto queue = CheckedDirectory::open_if_present(queue_directory(known->grant.root));
  if (!queue) return queue.error();
  if (!*queue) return Answer(status_of(target_id, deposit_id, kStatePrepared));
  auto present = (*queue)->probe(packet);
  if (!present) return present.error();
  if (*present) {
    auto queued = (*queue)->read(packet, kPacketFileLimit);
    if (!queued) return queued.error();
    // A queued packet must be byte-equal to the encoding of the stored wire; a different packet
    // under the same name is Conflict.
    if (!(*queued == *bytes)) return K::Conflict;
  }
  // The queue is probed again after the read, so a packet that vanished meanwhile is reported as
  // prepared, not queued.
  auto again = (*queue)->probe(packet);
  if (!again) return again.error();
  return Answer(status_of(target_id, deposit_id, *again ? kStateQueued : kStatePrepared));
}

}  // namespace quarrybox::transfer
