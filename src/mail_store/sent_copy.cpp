/*
 * Carries Sent-copy markers from a stored record into fresh headers. read_alias_ids filters the
 * stored remote.aliasIds. mark_sent_copy_checked then writes the qualifying ids and the markers
 * that are true into the fresh record's remote object; it only sets keys and never removes any.
 */
#include "mail_store/sent_copy.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace velmora::mail_store {

namespace {

using json::Json;

constexpr std::size_t kMaxAliasIds = 8;
constexpr std::size_t kMaxAliasBytes = 512;

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

const Json* remote_member(const Json& record, std::string_view key) {
  const Json* remote = json::member(record, "remote");
  if (!remote || !remote->is_object()) return nullptr;
  return json::member(*remote, key);
}

}  // namespace

std::vector<std::string> read_alias_ids(const Json& record) {
  std::vector<std::string> out;
  if (!is_true(remote_member(record, "sentCopyVerified"))) return out;
  const Json* aliases = remote_member(record, "aliasIds");
  if (!aliases || !aliases->is_array()) return out;
  std::size_t seen = 0;
  for (const Json& entry : *aliases) {
    // seen counts every entry, not just the accepted ones, so entries from the ninth on are
    // ignored even when earlier ones were rejected.
    if (seen++ == kMaxAliasIds) break;
    if (!entry.is_string()) continue;
    const std::string& id = entry.get_ref<const std::string&>();
    if (id.empty() || id.size() > kMaxAliasBytes || utf8::contains_control(id)) continue;
    // A linear search is enough for at most 8 ids; the first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

void mark_sent_copy_checked(Json& fresh, const Json& stored) {
  if (!fresh.is_object()) return;
  auto remote = fresh.find("remote");
  if (remote == fresh.end() || !remote->is_object()) return;

  std::vector<std::string> aliases = read_alias_ids(stored);
  if (!aliases.empty()) (*remote)["aliasIds"] = aliases;
  if (is_true(remote_member(stored, "sentCopyVerified"))) (*remote)["sentCopyVerified"] = true;
  // sentCopyChecked is carried over only when the stored remote was both loaded and checked.
  if (is_true(remote_member(stored, "loaded")) &&
      is_true(remote_member(stored, "sentCopyChecked"))) {
    (*remote)["sentCopyChecked"] = true;
  }
}

}  // namespace velmora::mail_store
