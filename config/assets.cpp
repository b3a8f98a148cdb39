/*
 * Serves the embedded web files. `AssetSet` keeps the asset list with a hash index from path to
 * position, plus the script hashes for the content-security policy. `decompress` turns one asset's
 * brotli stream back into its bytes. `content_type_for` picks a media type from a path's
 * extension.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include "support/ascii.hpp"

namespace velmora::config {

AssetSet::AssetSet(std::vector<Asset> assets, std::vector<std::string> script_hashes,
                   std::map<std::string, std::vector<std::string>> inline_script_hashes)
    : assets_(std::move(assets)),
      script_hashes_(std::move(script_hashes)),
      inline_script_hashes_(std::move(inline_script_hashes)) {
  index_.reserve(assets_.size());
  // Maps each path to its position. If a path appears twice, `emplace` keeps the first one.
  for (std::size_t i = 0; i < assets_.size(); ++i) index_.emplace(assets_[i].path, i);
}

// The pointer points into `assets_` and stays valid while the set lives.
const Asset* AssetSet::find(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : &assets_[it->second];
}

// The output is sized to the recorded length. A stream that expands past that length fails to
// decode. One that decodes to fewer bytes fails the `decoded != asset.size` check.
std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // An empty file still has a (tiny) stream; the decoder wants a non-null buffer.
  std::uint8_t dummy = 0;
  auto* dest = out.empty() ? &dummy : reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded, dest) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // Only the last path segment is searched, so a dot in a directory name ("/v1.2/readme") is not
  // taken as an extension. The match ignores case, so "/LOGO.PNG" gives image/png. "/x.tar.gz"
  // gives ".gz", which is not listed, and an unknown type or a missing extension gives
  // application/octet-stream.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& entry : kTypes) {
      if (ascii_iequals(ext, entry.ext)) return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace velmora::config
