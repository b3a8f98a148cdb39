#pragma once
// How a command's `setup` argument becomes a MailSetup: the record's own
// reader, whose English description of a refused value is the argument error.

#include <string>
#include <string_view>
#include <variant>

#include "core/dispatcher.hpp"
#include "mail_account/mail_setup.hpp"

namespace velmora::core {

template <>
struct ArgConverter<mail_account::MailSetup> {
  static constexpr std::string_view type_name = "MailSetup";
  static std::variant<mail_account::MailSetup, std::string> convert(const Json& v) {
    auto setup = mail_account::read_mail_setup(v);
    if (!setup) return setup.error();
    return std::move(*setup);
  }
};

}  // namespace velmora::core
