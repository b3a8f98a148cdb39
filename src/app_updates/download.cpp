#include "app_updates/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "app_updates/check.hpp"
#include "app_updates/client.hpp"
#include "app_updates/fan_out.hpp"
#include "app_updates/signature.hpp"
#include "app_updates/texts.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProgressInterval{100};

// Bytes read at a time when a finished file is checked again, and how many
// such reads may wait for the digests.
constexpr std::size_t kCheckChunk = 1024 * 1024;
constexpr std::size_t kCheckSlots = 4;

// The body is gathered into pieces of this size for the digests and the
// file, with at most this many pieces waiting: the transfer never waits for
// hashing or the disk unless they fall that far behind.
constexpr std::size_t kStreamChunk = 1024 * 1024;
constexpr std::size_t kStreamSlots = 8;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ready_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ready() const { return ready_; }
  void update(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &digest_size);
    return crypto::hex_lower(digest, digest_size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
  bool ready_ = false;
};

// What the checks of an installer need to know of its bytes.
struct InstallerDigests {
  std::uint64_t size = 0;
  std::string sha256;
  SignedDigest signed_digest{};
};

// Both digests of an opened file from one pass of bounded reads, the two
// computed side by side, so that a large installer is never held in memory
// and the check lasts about as long as the slower digest alone.
Result<InstallerDigests> digest_update_fd(int fd, std::uint64_t limit) {
  Sha256Stream sha;
  if (!sha.ready()) return fail(text(texts::kCannotReadFile));
  SignedDigestStream signed_digest;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  InstallerDigests out;
  {
    FanOut digests({[&](std::string_view piece) {
                      sha.update(piece);
                      return true;
                    },
                    [&](std::string_view piece) {
                      signed_digest.update(piece);
                      return true;
                    }},
                   kCheckChunk, kCheckSlots);
    while (true) {
      const auto room = digests.space();
      const ssize_t n = ::read(fd, room.data(), room.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(text(texts::kReadInterrupted));
      }
      if (n == 0) break;
      out.size += static_cast<std::uint64_t>(n);
      if (out.size > limit) return fail(text(texts::kFileTooLarge));
      digests.commit(static_cast<std::size_t>(n));
    }
    digests.finish();
  }
  out.sha256 = sha.finish_hex();
  out.signed_digest = signed_digest.finish();
  return out;
}

// Length, SHA-256, signature and signed version, from the digests.
Status check_installer_digests(const InstallerDigests& digests, const UpdateOffer& offer,
                               const UpdateManager& manager) {
  const Artifact& a = offer.artifact;
  if (digests.size != a.size || digests.sha256 != a.sha256)
    return fail(text(texts::kInstallerMismatch));
  if (auto ok =
          verify_prehashed_signature(digests.signed_digest, a.signature, manager.settings.pubkey);
      !ok)
    return ok;
  auto signature = parse_update_signature(a.signature);
  if (!signature) return signature.failure();
  return check_signed_version(*signature, offer.version);
}

// The temporary download, deleted unless it was renamed.
struct TempFile {
  int dir_fd;
  std::string name;
  UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    fd = UniqueFd();
    if (!keep) (void)::unlinkat(dir_fd, name.c_str(), 0);
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string cancel_marker() { return std::string(kCancelMarker); }

// Streams the body into `file`, hashing and verifying on the way.
Status stream_update_file(core::App& app, UpdateManager& manager, const UpdateOffer& offer,
                          int file) {
  const Artifact& a = offer.artifact;
  if (a.size < 1 || a.size > kInstallerLimit || !is_lower_hex_digest(a.sha256))
    return fail(text(texts::kInvalidFileLimits));
  auto key = load_update_public_key(manager.settings.pubkey);
  if (!key) return key.failure();
  auto signature = parse_update_signature(a.signature);
  if (!signature) return signature.failure();
  if (auto confirmed = check_signed_version(*signature, offer.version); !confirmed)
    return confirmed;
  auto verifier = StreamingVerifier::start(*key, *signature);
  if (!verifier) return verifier.failure();
  Sha256Stream sha;
  if (!sha.ready()) return fail(text(texts::kCannotPrepareFile));
  // Each piece is hashed twice and written by three workers side by side,
  // off the transfer's thread; only the writer can refuse a piece.
  FanOut workers({[&](std::string_view piece) {
                    sha.update(piece);
                    return true;
                  },
                  [&](std::string_view piece) {
                    (*verifier)->update(piece);
                    return true;
                  },
                  [&](std::string_view piece) { return write_all(file, piece); }},
                 kStreamChunk, kStreamSlots);

  std::uint64_t total = 0;
  auto last_publication = manager.clock->steady_now();
  RequestOptions options{
      {manager.limits.connect, manager.limits.read_stall, manager.limits.download_total},
      a.size,
      texts::kDownloadInterrupted};
  auto fetched = fetch_update_resource(a.url, options, [&](std::string_view piece) -> Status {
    if (manager.cancel_requested) return fail(cancel_marker());
    if (piece.size() > UINT64_MAX - total) return fail(text(texts::kSizeExceeded));
    if (total + piece.size() > a.size) return fail(text(texts::kServerFileTooLarge));
    total += piece.size();
    if (!workers.push(piece)) return fail(text(texts::kCannotSaveFile));
    {
      auto s = manager.state.lock();
      if (!s.poisoned()) s->status.downloadedBytes = total;
    }
    const auto now = manager.clock->steady_now();
    if (now - last_publication >= kProgressInterval || total == a.size) {
      publish_update_status(app, manager);
      last_publication = now;
    }
    return {};
  });
  // A piece the file refused arrived before the transfer ended, so its
  // failure comes first.
  if (workers.finish()) return fail(text(texts::kCannotSaveFile));
  if (!fetched) return fetched;
  if (total != a.size || sha.finish_hex() != a.sha256)
    return fail(text(texts::kIncompleteOrChecksum));
  if (!(*verifier)->finish()) return fail(text(texts::kDownloadedSignatureInvalid));
  return {};
}

}  // namespace

Result<UniqueFd> open_update_cache(core::App& app) {
  const std::filesystem::path base = app.folders().app_cache_dir();
  if (base.empty()) return fail(text(texts::kCannotLocateCache));
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (ec || !parent.valid()) return fail(text(texts::kCannotPrepareDownload));
  const std::string name(kCacheDirectory);
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(text(texts::kCannotPrepareDownload));
  UniqueFd dir(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return fail(text(errno == ELOOP || errno == ENOTDIR ? texts::kInvalidDirectory
                                                        : texts::kCannotReadCache));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(text(texts::kCannotReadCache));
  if (!S_ISDIR(st.st_mode)) return fail(text(texts::kInvalidDirectory));
  return dir;
}

Status check_installer_bytes(std::string_view content, const UpdateOffer& offer,
                             const UpdateManager& manager) {
  if (content.size() > kInstallerLimit || content.size() != offer.artifact.size)
    return fail(text(texts::kInstallerMismatch));
  return check_installer_digests(
      {content.size(), crypto::sha256_hex(content), signed_digest_of(content)}, offer, manager);
}

Status verify_downloaded_update(core::App& app, UpdateManager& manager, int dir_fd,
                                const std::string& name, const UpdateOffer& offer) {
  if (auto ok = check_offer_artifact(offer, manager); !ok) return ok;
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return fail(
        text(errno == ELOOP ? texts::kDownloadedIncomplete : texts::kCannotLocateDownloaded));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(text(texts::kCannotLocateDownloaded));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != offer.artifact.size)
    return fail(text(texts::kDownloadedIncomplete));
  auto digests = digest_update_fd(fd.get(), kInstallerLimit);
  if (!digests) return digests.failure();
  if (auto ok = check_installer_digests(*digests, offer, manager); !ok) return ok;
  auto service = UpdaterService::build(manager.settings, app.services().update_installer);
  if (!service) return fail(text(texts::kInstallerSignatureMismatch));
  // The updater service's own verification against its release handle is a
  // separate call, also when that handle names the artifact's signature.
  if (!service->verify_digest(digests->signed_digest, offer.release))
    return fail(text(texts::kInstallerSignatureMismatch));
  return {};
}

Result<std::filesystem::path> download_update_file(core::App& app, UpdateManager& manager,
                                                   const UpdateOffer& offer) {
  if (auto ok = check_offer_artifact(offer, manager); !ok) return ok.failure();
  auto dir = open_update_cache(app);
  if (!dir) return dir.failure();
  const int dir_fd = dir->get();
  const std::string final_name = installer_file_name(offer.version, offer.artifact.sha256);
  const std::filesystem::path final_path =
      app.folders().app_cache_dir() / kCacheDirectory / final_name;
  clean_update_cache(dir_fd, final_name);
  // A verified installer of this release is used again without a transfer.
  if (verify_downloaded_update(app, manager, dir_fd, final_name, offer)) return final_path;

  TempFile temp{dir_fd, temp_download_name(), {}};
  temp.fd = UniqueFd(::openat(dir_fd, temp.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp.fd.valid()) {
    temp.keep = true;  // nothing of ours to delete
    return fail(text(texts::kCannotPrepareFile));
  }
  if (auto streamed = stream_update_file(app, manager, offer, temp.fd.get()); !streamed)
    return streamed.failure();
  if (manager.cancel_requested) return fail(cancel_marker());
  {
    auto s = manager.state.lock();
    if (!s.poisoned()) s->status.status = UpdatePhase::verifying;
  }
  publish_update_status(app, manager);
  // The flush to the disk and the whole-file check of the same finished bytes
  // run side by side; the rename below waits for both, and a failed flush is
  // reported before anything the check found.
  auto persisted =
      std::async(std::launch::async, [fd = temp.fd.get()] { return ::fsync(fd) == 0; });
  auto verified = verify_downloaded_update(app, manager, dir_fd, temp.name, offer);
  if (!persisted.get()) return fail(text(texts::kCannotPersistFile));
  temp.fd = UniqueFd();
  if (!verified) return verified.failure();
  if (manager.cancel_requested) return fail(cancel_marker());
  if (::renameat(dir_fd, temp.name.c_str(), dir_fd, final_name.c_str()) != 0)
    return fail(text(texts::kCannotPrepareDownloaded));
  temp.keep = true;
  (void)::fsync(dir_fd);
  clean_update_cache(dir_fd, final_name);
  return final_path;
}

Result<UpdateOffer> begin_update_download(core::App& app, UpdateManager& manager) {
  UpdateOffer copy;
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    if (!s->offer) return fail(text(texts::kCheckFirst));
    copy = *s->offer;
    s->status.status = UpdatePhase::downloading;
    s->status.runId = crypto::uuid_v4();
    s->status.failedPhase.reset();
    s->status.error.reset();
    s->status.downloadedBytes = 0;
    s->installer_file.reset();
  }
  publish_update_status(app, manager);
  return copy;
}

Result<AppUpdateStatus> finish_update_download(
    core::App& app, UpdateManager& manager, std::optional<Result<std::filesystem::path>> outcome) {
  if (!outcome) return record_update_failure(app, manager, text(texts::kDownloadInterrupted));
  if (!*outcome) return record_update_failure(app, manager, outcome->error());
  {
    auto s = manager.state.lock();
    if (s.poisoned()) return fail(text(texts::kStatusUnavailable));
    if (manager.cancel_requested) {
      s.unlock();
      return record_update_failure(app, manager, cancel_marker());
    }
    s->installer_file = **outcome;
    s->status.status = UpdatePhase::ready;
    s->status.failedPhase.reset();
    s->status.downloadedBytes = s->status.totalBytes.value_or(0);
  }
  return publish_update_status(app, manager);
}

}  // namespace velmora::app_updates
