/*
 * Plays the vault application against the bridge library. provision makes a vault root (a plain
 * vault.qbf header or a managed root with a duplicated header), an age identity file beside the
 * root and a random capability, then writes the grant, protected with the local key, into the
 * bridge's targets directory. import_queue then works from the Vault that provision returned:
 * under the queue lock it authenticates, decrypts and checks each packet, writes a protected
 * receipt into the outbox and deletes the packet. The remaining helpers damage the queue or a file
 * for the adverse cases.
 */
#include "test_peer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "age_encryption.hpp"
#include "bridge_fs.hpp"
#include "deposit.hpp"
#include "support/crypto.hpp"
#include "vault_targets.hpp"

namespace quarrybox::test_peer {

namespace {

using transfer::TransferErrorKind;
using K = TransferErrorKind;

// Writes v as four little-endian bytes over s[at..at+3]; for example 360 (0x168) becomes 0x68,
// 0x01, 0x00, 0x00. The string must already hold at+4 bytes, since indexing does not grow it.
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  velmora::crypto::random_bytes(reinterpret_cast<std::uint8_t*>(s.data()), n);
  return s;
}

// Creates or truncates the file and reports only whether the stream is still good after the write.
bool write_plain(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Decrypts with the real `age` command; the identity file is the one provisioned.
Result<SecretBytes> age_command_decrypt(std::string_view ciphertext, const fs::path& identity) {
  // The ciphertext goes into a uniquely named file next to the identity so that age can read it by
  // path; the file is removed once the child has been reaped.
  const fs::path input = identity.parent_path() / ("packet-" + velmora::crypto::uuid_v4());
  if (!write_plain(input, ciphertext)) return K::Io;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return K::Io;
  const pid_t pid = ::fork();
  // In the child, standard output becomes the pipe's write end; exit code 127 marks an exec that
  // failed.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execlp("age", "age", "-d", "-i", identity.c_str(), input.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent closed its copy of the write end above; without that, read would never see end of
  // file and this loop would block after age exits. Reading stops at end of file or on a read
  // error.
  SecretBytes out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
    out.append({buf, static_cast<std::size_t>(n)});
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove(input);
  // A non-zero exit, including 127 from a failed exec, or a death by signal is reported as
  // Authentication, so a missing age binary looks like a failed decryption.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return K::Authentication;
  return out;
}

}  // namespace

// Errors from protection are passed through unchanged; Io stands only for the failed file write.
Status write_protected(const fs::path& path, std::string_view plain, LocalKeySource& keys) {
  auto sealed = transfer::protect_local_data(plain, transfer::ProtectDirection::protect, keys);
  if (!sealed) return sealed.error();
  if (!write_plain(path, sealed->view())) return K::Io;
  return transfer::ok_status();
}

Status write_grant(const fs::path& bridge, const Grant& grant, LocalKeySource& keys) {
  auto json = transfer::serialize_grant(grant);
  if (!json) return json.error();
  fs::create_directories(bridge / "targets");
  // The grant file is targets/<grant id>.bin; create_directories makes targets first if it is
  // missing.
  return write_protected(bridge / "targets" / (grant.id + ".bin"), json->view(), keys);
}

Result<Vault> provision(const fs::path& bridge, const fs::path& root, const VaultOptions& options,
                        LocalKeySource& keys) {
  Vault v;
  v.target_id = velmora::crypto::uuid_v4();
  v.root = root;
  fs::create_directories(root);
  // These 16 raw bytes go into the root's header and, hex-encoded, into the grant, which ties the
  // grant to this root.
  const std::string vault_id = random_bytes(16);
  Grant g;
  g.version = options.version;
  g.id = v.target_id;
  g.label = "Skarbiec " + v.target_id.substr(0, 4);
  g.vault_id = transfer::hex_encode(vault_id);
  g.root = root.string();
  if (options.managed) {
    fs::create_directories(root / "objects");
    write_plain(root / "writer.lock", "");
    write_plain(root / "registry.sqlite", "registry");
    // Managed header: 360 random bytes with fixed fields at offsets 0, 8, 12 and 16, the vault id
    // at 32..47 and the storage id at 48..63; the same bytes are written to KIVO-HEADER and to its
    // copy.
    std::string header = random_bytes(360);
    header.replace(0, 8, std::string("QBKIVOK\0", 8));
    put_le32(header, 8, 1);
    put_le32(header, 12, 360);
    put_le32(header, 16, 4);
    header.replace(32, 16, vault_id);
    const std::string storage_id = random_bytes(16);
    header.replace(48, 16, storage_id);
    write_plain(root / "KIVO-HEADER", header);
    write_plain(root / "KIVO-HEADER.copy", header);
    // The binding records the storage id and the SHA-256 of the whole header, so any byte later
    // changed in the header no longer matches the grant's digest.
    g.storage = transfer::ManagedBinding{4, transfer::hex_encode(storage_id),
                                         velmora::crypto::sha256_hex(header)};
  } else {
    // Plain vault: a 132-byte random header with fixed fields at offsets 0 and 8 and the vault id
    // at 12..27.
    std::string header = random_bytes(132);
    header.replace(0, 8, std::string("QBF1HDR\0", 8));
    put_le32(header, 8, 1);
    header.replace(12, 16, vault_id);
    write_plain(root / "vault.qbf", header);
  }
  if (options.make_queue) fs::create_directories(transfer::queue_directory(root));

  SecretBytes identity = transfer::new_age_identity();
  v.recipient = transfer::format_age_recipient(transfer::age_public_key(identity.view()));
  // The identity file lies beside the root, not inside it, and is named after the target id; it
  // holds a comment line with the recipient, then the secret line, and only its owner may read or
  // write it.
  v.identity_file = root.parent_path() / (v.target_id + ".age-identity");
  {
    SecretBytes text = transfer::format_age_identity(identity.view());
    std::string file = "# public key: " + v.recipient + "\n" + std::string(text.view()) + "\n";
    if (!write_plain(v.identity_file, file)) return K::Io;
    fs::permissions(v.identity_file, fs::perms::owner_read | fs::perms::owner_write);
  }
  // 32 random bytes, hex-encoded to 64 characters, shared by the grant and the returned Vault;
  // import_queue keys both of its MACs with this value.
  v.capability = transfer::hex_encode(random_bytes(32));
  g.recipient = v.recipient;
  g.capability.assign(v.capability);
  g.purpose = "velmora";
  QB_TRY(write_grant(bridge, g, keys));
  return v;
}

Result<int> import_queue(const fs::path& bridge, const Vault& vault, const ImportOptions& options,
                         LocalKeySource& keys) {
  const fs::path queue = transfer::queue_directory(vault.root);
  // The lock object lives until the function returns, so the whole import runs under the queue
  // lock, and a lock held elsewhere fails the import with that error.
  auto lock = transfer::lock_directory(queue);
  if (!lock) return lock.error();
  auto packets = transfer::list_files(queue, "packet", 64, UINT64_MAX);
  if (!packets) return packets.error();
  std::ifstream id_in(vault.identity_file);
  std::string line, identity_text;
  // Keeps the last line that begins with AGE-SECRET-KEY-1, which skips the public key comment; the
  // text copy is wiped as soon as it has been parsed.
  while (std::getline(id_in, line))
    if (line.rfind("AGE-SECRET-KEY-1", 0) == 0) identity_text = line;
  auto identity = transfer::parse_age_identity(identity_text);
  velmora::crypto::wipe(identity_text);
  if (!identity) return identity.error();

  int imported = 0;
  for (const fs::path& packet : *packets) {
    auto bytes = transfer::read_bounded(packet, transfer::kPacketFileLimit);
    if (!bytes) return bytes.error();
    auto wire = transfer::parse_wire(bytes->view());
    if (!wire) return wire.error();
    // The packet must belong to this vault, and its file name without extension must equal its
    // deposit id, so a renamed or misplaced packet is Invalid.
    if (wire->target_id != vault.target_id || packet.stem() != wire->deposit_id) return K::Invalid;
    auto ciphertext = velmora::crypto::base64_decode(wire->ciphertext);
    if (!ciphertext) return K::Invalid;
    // The MAC, keyed with the capability, covers the label "deposit", both ids and the decoded
    // ciphertext, and it is checked before any decryption.
    auto mac = transfer::transfer_mac(vault.capability, "deposit", wire->target_id,
                                      wire->deposit_id, *ciphertext);
    if (!mac || *mac != wire->auth) return K::Authentication;
    auto plain = options.use_age_command ? age_command_decrypt(*ciphertext, vault.identity_file)
                                         : transfer::age_decrypt(*ciphertext, identity->view());
    if (!plain) return plain.error();
    auto request = transfer::parse_deposit_request(plain->view());
    if (!request) return request.error();
    // The decrypted request must repeat the packet's ids, and its declared length and SHA-256 must
    // match the data it carries.
    if (request->target_id != wire->target_id || request->deposit_id != wire->deposit_id ||
        request->byte_length != request->data.size() ||
        velmora::crypto::sha256_hex(request->data.view()) != request->sha256)
      return K::Invalid;
    // The receipt fingerprint is a second MAC, under the label "request", over the whole decrypted
    // request; the receipt also carries the SHA-256 of the ciphertext.
    auto fingerprint = transfer::transfer_mac(vault.capability, "request", wire->target_id,
                                              wire->deposit_id, plain->view());
    if (!fingerprint) return fingerprint.error();
    if (options.receipt != ReceiptMode::none) {
      transfer::CompactReceipt receipt{1, wire->target_id, wire->deposit_id, *fingerprint,
                                       velmora::crypto::sha256_hex(*ciphertext)};
      // wrong_fingerprint replaces the real fingerprint with 64 zeros, and malformed adds a stray
      // closing brace after the object.
      if (options.receipt == ReceiptMode::wrong_fingerprint)
        receipt.fingerprint = std::string(64, '0');
      auto json = transfer::serialize_receipt(receipt);
      if (!json) return json.error();
      std::string text(json->view());
      if (options.receipt == ReceiptMode::malformed) text += "}";
      // write_plain creates no directories, so outbox/<target id> must already exist; if it does
      // not, the write fails as Io.
      const fs::path receipt_file =
          bridge / "outbox" / wire->target_id / (wire->deposit_id + ".done");
      QB_TRY(write_protected(receipt_file, text, keys));
    }
    if (options.imported) {
      options.imported->push_back({wire->deposit_id, std::string(request->name.view()),
                                   request->media_type,
                                   velmora::crypto::sha256_hex(request->data.view())});
    }
    // A packet is deleted only after its receipt is written. Any failure returns at once, which
    // leaves that packet and the later ones queued while the earlier ones are already gone.
    fs::remove(packet);
    ++imported;
  }
  return imported;
}

// Names the files other-0, other-1 and so on, each holding "x"; the queue directory must exist,
// and write failures are ignored.
void fill_queue(const Vault& vault, int files) {
  for (int i = 0; i < files; ++i)
    write_plain(transfer::queue_directory(vault.root) / ("other-" + std::to_string(i)), "x");
}

void remove_queue(const Vault& vault) { fs::remove_all(transfer::queue_directory(vault.root)); }

void corrupt_file(const fs::path& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Flips the lowest bit of the middle byte, index 50 of a 100-byte file, then removes the file
  // and writes the changed bytes in its place.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  fs::remove(path);
  write_plain(path, bytes);
}

}  // namespace quarrybox::test_peer
