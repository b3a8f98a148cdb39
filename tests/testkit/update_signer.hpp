#pragma once
// A minisign signer for tests: a fresh Ed25519 key per object (never stored),
// public-key and signature files in the prehashed and the legacy form, with
// any trusted comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::testkit {

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // Standard base64 of the public-key file, as the updater setting holds it.
  std::string public_key_setting() const;
  // The public-key file itself ("untrusted comment" line and key line).
  std::string public_key_file() const;

  struct Options {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000";
    bool corrupt_global = false;  // sign another trusted comment globally
  };
  // The signature file of `data`.
  std::string signature_file(std::string_view data, const Options& options) const;
  // Its standard base64, as manifests and "latest.json.sig" carry it.
  std::string sign(std::string_view data, const Options& options) const;
  // Prehashed, with "timestamp:…\tversion:<version>" as its trusted comment.
  std::string sign_release(std::string_view data, std::string_view version) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace velmora::testkit
