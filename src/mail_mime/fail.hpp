#pragma once
// A failure carrying the half of a bilingual text that the language flag picks now.

#include "support/text.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_mime::detail {

inline Failure failure(BiText text) { return Failure{ui_language::text(text)}; }

}  // namespace velmora::mail_mime::detail
