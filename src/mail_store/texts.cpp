/*
 * Resolves a bilingual text to the current interface language.
 */
#include "mail_store/texts.hpp"

#include "ui_language/ui_language.hpp"

namespace velmora::mail_store {

std::string say(const BiText& text) { return ui_language::text(text); }

}  // namespace velmora::mail_store
