/*
 * Computes the content fingerprint of a message. canonical_content_text writes the caller's
 * account and six fixed content keys as one sorted, compact JSON text, and content_fingerprint
 * hashes that text with SHA-256.
 */
#include "mail_submission/fingerprint.hpp"

#include <new>

#include "mail_submission/texts.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_submission {

using json::Json;

Result<std::string> canonical_content_text(std::string_view account, const Json& record) {
  try {
    Json object = Json::object();
    object["account"] = std::string(account);
    for (const char* key : {"attachments", "body", "cc", "inReplyTo", "recipients", "subject"}) {
      const Json* value = json::member(record, key);
      object[key] = value ? *value : Json(nullptr);
    }
    const Json* references = json::member(record, "references");
    // A missing, null or empty references list is left out, so a record with "references":[] and
    // one without the key give the same text and fingerprint.
    if (references && !references->is_null() && !(references->is_array() && references->empty())) {
      object["references"] = *references;
    }
    // Object members are kept in byte order of their keys, so the compact
    // writer already gives the canonical form.
    return json::write_sorted(object);
  } catch (const std::exception&) {
    // Any exception from building or writing the object comes back as the invalid-message text
    // instead of escaping.
    return fail(ui_language::text(texts::kInvalidMessage));
  }
}

Result<std::string> content_fingerprint(std::string_view account, const Json& record) {
  auto text = canonical_content_text(account, record);
  if (!text) return text.failure();
  return crypto::sha256_hex(*text);
}

}  // namespace velmora::mail_submission
