#pragma once
// The embedded web interface: every built file of web/dist under its absolute
// path, stored brotli-compressed, plus the script hashes that the pages'
// content-security policy admits. The table itself is generated at build time
// (tools/embed_assets.mjs); this header is what the rest of the program sees.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::config {

struct Asset {
  std::string_view path;                     // "/index.html"
  std::string_view content_type;             // "text/html; charset=utf-8"
  std::span<const std::uint8_t> compressed;  // brotli stream
  std::size_t size = 0;                      // bytes after decompression
};

// One embedded asset table. Several paths may share one stored value.
class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::vector<Asset> assets, std::vector<std::string> script_hashes,
           std::map<std::string, std::vector<std::string>> inline_script_hashes);

  // Constant-time look-up by absolute path ("/assets/x-1234abcd.js").
  const Asset* find(std::string_view path) const;
  std::size_t size() const { return assets_.size(); }
  const std::vector<Asset>& assets() const { return assets_; }

  // "'sha256-…'" of every script file, sorted by text.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // Hashes of the inline scripts of each HTML page, by page path.
  const std::map<std::string, std::vector<std::string>>& inline_script_hashes() const {
    return inline_script_hashes_;
  }

 private:
  std::vector<Asset> assets_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>> inline_script_hashes_;
};

// The file's bytes, or none when the stored stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

// The content type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace velmora::config
