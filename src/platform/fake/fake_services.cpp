#include "platform/fake/fake_services.hpp"

#include "support/crypto.hpp"

namespace velmora::platform::fake {

// The label argument is unnamed and dropped, so only the (service, account) pair keys the secret,
// and storing twice under one pair overwrites the first secret.
CredentialResult MemoryCredentialStore::store(const std::string& service,
                                              const std::string& account, const std::string&,
                                              const std::string& secret) {
  std::lock_guard lock(mutex_);
  // While a failure text is set, every operation answers failed with that text and leaves the
  // stored secrets as they are, so clearing the text brings them back.
  if (!fail_.empty()) return {CredentialStatus::failed, {}, fail_};
  secrets_[{service, account}] = secret;
  return {CredentialStatus::ok, {}, {}};
}

CredentialResult MemoryCredentialStore::lookup(const std::string& service,
                                               const std::string& account) {
  std::lock_guard lock(mutex_);
  if (!fail_.empty()) return {CredentialStatus::failed, {}, fail_};
  auto it = secrets_.find({service, account});
  if (it == secrets_.end()) return {CredentialStatus::not_found, {}, {}};
  return {CredentialStatus::ok, it->second, {}};
}

CredentialResult MemoryCredentialStore::remove(const std::string& service,
                                               const std::string& account) {
  std::lock_guard lock(mutex_);
  if (!fail_.empty()) return {CredentialStatus::failed, {}, fail_};
  // erase returns how many entries went, so zero means the pair was never stored.
  if (secrets_.erase({service, account}) == 0) return {CredentialStatus::not_found, {}, {}};
  return {CredentialStatus::ok, {}, {}};
}

void MemoryCredentialStore::fail_with(std::string detail) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(detail);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return secrets_.size();
}

// Shared by the three open methods. On failure nothing is recorded, so opened() lists only calls
// that succeeded, in call order.
bool RecordingOpener::record(std::string entry, std::string* error) {
  std::lock_guard lock(mutex_);
  if (!fail_.empty()) {
    if (error) *error = fail_;
    return false;
  }
  opened_.push_back(std::move(entry));
  return true;
}

bool RecordingOpener::open_url(const std::string& url, std::string* error) {
  return record("url:" + url, error);
}

bool RecordingOpener::open_path(const std::filesystem::path& path, std::string* error) {
  return record("open:" + path.string(), error);
}

bool RecordingOpener::reveal_path(const std::filesystem::path& path, std::string* error) {
  return record("reveal:" + path.string(), error);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingOpener::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}

bool FakeAutostart::is_enabled(std::string* error) {
  if (!fail_.empty()) {
    if (error) *error = fail_;
    return false;
  }
  return enabled_;
}

bool FakeAutostart::enable(std::string* error) {
  if (!fail_.empty()) {
    if (error) *error = fail_;
    return false;
  }
  enabled_ = true;
  return true;
}

bool FakeAutostart::disable(std::string* error) {
  if (!fail_.empty()) {
    if (error) *error = fail_;
    return false;
  }
  enabled_ = false;
  return true;
}

Sound::Outcome RecordingSound::play_wav(std::span<const std::uint8_t> wav, std::string* error) {
  std::lock_guard lock(mutex_);
  // The error text is written only for a failed outcome. Any outcome other than started returns
  // before counting, so played() and last_size() describe only sounds that started.
  if (outcome_ == Outcome::failed && error) *error = error_;
  if (outcome_ != Outcome::started) return outcome_;
  ++played_;
  last_size_ = wav.size();
  return outcome_;
}

std::size_t RecordingSound::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

std::size_t RecordingSound::last_size() const {
  std::lock_guard lock(mutex_);
  return last_size_;
}

void RecordingSound::answer(Outcome outcome, std::string error) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
  error_ = std::move(error);
}

namespace {
constexpr char kSealPrefix[] = "fake-sealed:";
}

// Never fails and leaves error untouched. Each byte is XORed with one fixed constant, so running
// the same loop again restores it; an empty input gives just the prefix.
std::optional<std::string> FakeDataProtection::protect(const std::string& plain, std::string*) {
  std::string out = kSealPrefix;
  for (char c : plain) out.push_back(static_cast<char>(c ^ 0x5a));
  return out;
}

std::optional<std::string> FakeDataProtection::unprotect(const std::string& sealed,
                                                         std::string* error) {
  std::string prefix = kSealPrefix;
  // rfind at position 0 can only match at the start, which makes this a starts-with test. Text
  // without the prefix is rejected rather than decoded.
  if (sealed.rfind(prefix, 0) != 0) {
    if (error) *error = "The data is invalid.";
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = prefix.size(); i < sealed.size(); ++i)
    out.push_back(static_cast<char>(sealed[i] ^ 0x5a));
  return out;
}

}  // namespace velmora::platform::fake

namespace velmora::platform::fake {

bool RecordingUpdateInstaller::start(std::string_view bytes, const std::string& version,
                                     const std::string& install_mode, std::string* error) {
  std::lock_guard guard(mutex_);
  if (!fail_.empty()) {
    if (error) *error = fail_;
    return false;
  }
  // The digest and size stand in for the bytes themselves. The calling thread's id is kept so a
  // test can check which thread made the hand-over; a failing call records nothing.
  records_.push_back(Record{crypto::sha256_hex(bytes), bytes.size(), version, install_mode,
                            std::this_thread::get_id()});
  return true;
}

std::vector<RecordingUpdateInstaller::Record> RecordingUpdateInstaller::records() const {
  std::lock_guard guard(mutex_);
  return records_;
}

void RecordingUpdateInstaller::fail_with(std::string error) {
  std::lock_guard guard(mutex_);
  fail_ = std::move(error);
}

}  // namespace velmora::platform::fake
