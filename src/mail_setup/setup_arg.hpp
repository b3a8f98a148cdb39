#pragma once
// How a command's `setup` argument becomes a MailSetup: the record's own
// reader, whose English description of a refused value is the argument error.

#include <string>
#include <string_view>
#include <variant>

#include "lib/dispatcher.hpp"
#include "mail_setup/mail_setup.hpp"

namespace velmora::lib {

template <>
struct ArgConverter<mail_setup::MailSetup> {
  static constexpr std::string_view type_name = "MailSetup";
  static std::variant<mail_setup::MailSetup, std::string> convert(const Json& v) {
    auto setup = mail_setup::read_mail_setup(v);
    if (!setup) return setup.error();
    return std::move(*setup);
  }
};

}  // namespace velmora::lib
