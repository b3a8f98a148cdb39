#pragma once
// The grammar of an address list, read in time linear in its length. Not meant
// for other modules.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::mail_mime::detail {

struct ListedMailbox {
  std::string name;  // decoded display name or comment, "" when there is none
  std::string addr;  // the address as written, white space and comments taken out
};

// The mailboxes of an address list value that EncodedWords has prepared (its
// text()), group members in place of their groups (down to eight groups
// deep), in order.
//
// The list is read as GMime's loose reader reads it: unquoted dots and commas
// in display names ("Nowak, Anna <a@x.pl>"), addresses without a domain,
// "user@example.com <user@example.com>", doubled angle brackets, routes and
// the rest. GMime's reader starts over from every item that holds no address
// and reads on across the commas after it, so a list of such items costs the
// square of its length there; this reader keeps the answer of that read for
// every item it passes over. Where GMime, having failed on an item, would skip
// to a comma inside a quoted string, comment or domain literal, this reader
// goes on at the item's own end.
std::vector<ListedMailbox> read_address_list(std::string_view text);

}  // namespace velmora::mail_mime::detail
