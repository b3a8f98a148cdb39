#pragma once
// Markers of the Sent-copy reconciliation inside a record's `remote` object,
// carried over when fresh headers replace a stored record.

#include <string>
#include <vector>

#include "support/json.hpp"

namespace velmora::mail_store {

// The alias ids of a verified Sent copy: empty unless remote.sentCopyVerified
// is true; else those of the first 8 entries of remote.aliasIds that are texts
// of 1 to 512 bytes without a control character, duplicates dropped.
std::vector<std::string> read_alias_ids(const json::Json& record);

// Copies the markers of `stored` into `fresh`'s remote object: aliasIds (when
// any qualify), sentCopyVerified (when true), sentCopyChecked (when the stored
// record was loaded and checked). Never fails; a record without a remote object
// is left as it is.
void mark_sent_copy_checked(json::Json& fresh, const json::Json& stored);

}  // namespace velmora::mail_store
