// The asset table built from the web interface: fixed pages and paths, equal
// files stored once, and script hashes that match the bytes served.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"

namespace velmora::config {
namespace {

// Builds a policy source 'sha256-<base64>' from the SHA-256 of the bytes. The 32-byte digest
// encodes to 44 characters plus a terminating NUL, which fits the 64-byte buffer.
std::string csp_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(EmbeddedAssets, PagesAndFixedPaths) {
  const AssetSet& set = embedded_assets();
  for (const char* path :
       {"/index.html", "/notification.html", "/tray.html", "/update-notification.html",
        "/favicon.svg", "/brand/app-icon.svg", "/fonts/manrope-latin.woff2",
        "/fonts/dm-sans-latin.woff2", "/fonts/dmsans-OFL.txt"}) {
    EXPECT_NE(set.find(path), nullptr) << path;
  }
  // An unknown path answers nullptr instead of a default asset.
  EXPECT_EQ(set.find("/missing.js"), nullptr);
  const auto* index = set.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Assets are stored compressed; decompress gives the page text back, or an empty result on
  // failure.
  auto html = decompress(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const auto* video = set.find("/brand/tornado-v3/media/tornado-v3.mp4");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->content_type, "video/mp4");
}

TEST(EmbeddedAssets, EqualFilesShareOneStoredValue) {
  const AssetSet& set = embedded_assets();
  const auto* favicon = set.find("/favicon.svg");
  const auto* icon = set.find("/brand/app-icon.svg");
  ASSERT_TRUE(favicon && icon);
  // Equal files share one stored value, so their compressed data pointers are identical and not
  // just equal.
  EXPECT_EQ(favicon->compressed.data(), icon->compressed.data());
  const auto* font = set.find("/fonts/manrope-latin.woff2");
  ASSERT_TRUE(font);
  int twins = 0;
  for (const auto& asset : set.assets()) {
    // Counts hashed copies of the font under /assets, skipping the "-ext" variants; exactly one
    // must match the font's bytes.
    if (asset.path.rfind("/assets/manrope-latin-", 0) == 0 &&
        asset.path.find("-ext") == std::string_view::npos) {
      ++twins;
      EXPECT_EQ(decompress(asset), decompress(*font));
    }
  }
  EXPECT_EQ(twins, 1);
}

TEST(EmbeddedAssets, OneHashPerScriptMatchingItsBytes) {
  const AssetSet& set = embedded_assets();
  std::set<std::string> want;
  for (const auto& asset : set.assets()) {
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes) << asset.path;
    // Each decompressed size must equal the size recorded for the asset.
    EXPECT_EQ(bytes->size(), asset.size);
    if (asset.path.size() > 3 && asset.path.substr(asset.path.size() - 3) == ".js")
      want.insert(csp_hash(*bytes));
  }
  const std::set<std::string> got(set.script_hashes().begin(), set.script_hashes().end());
  EXPECT_EQ(got, want);
  // The script hash list must be both complete and sorted.
  EXPECT_TRUE(std::is_sorted(set.script_hashes().begin(), set.script_hashes().end()));
  for (const char* page :
       {"/index.html", "/notification.html", "/tray.html", "/update-notification.html"}) {
    auto it = set.inline_script_hashes().find(page);
    ASSERT_NE(it, set.inline_script_hashes().end()) << page;
    // Each page has an entry for inline scripts, and that entry is empty.
    EXPECT_TRUE(it->second.empty()) << page;
  }
  // The policy of a page carries every script hash.
  AppContext context = build_app_context(set);
  // The policy built for a page must contain every script hash.
  const std::string csp = context.csp_for_page("/index.html");
  for (const auto& hash : set.script_hashes()) EXPECT_NE(csp.find(hash), std::string::npos);
}

}  // namespace
}  // namespace velmora::config
