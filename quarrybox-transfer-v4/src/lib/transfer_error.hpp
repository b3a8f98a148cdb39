#pragma once
// The one failure value of every transfer operation, and the small result type
// that carries either a value or that kind.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/text.hpp"

namespace quarrybox::transfer {

// Declared in this order; the kind carries no text, path or number so that it can
// be shown or logged without exposing file content, keys or MACs.
enum class TransferErrorKind {
  Io,
  Path,
  Limit,
  Busy,
  Invalid,
  Conflict,
  Protection,
  UnknownTarget,
  Authentication,
};

// The kind's display text (Polish; the library has no English text of its own).
std::string_view display_text(TransferErrorKind kind);
// The value's name exactly as declared, for debugging.
std::string_view debug_name(TransferErrorKind kind);

// The user-facing message of a kind as a Polish/English pair: the Polish half is
// the display text, the English half its twin. Five kinds share one general text.
velmora::BiText transfer_error_pair(TransferErrorKind kind);
// The message in the language the caller reads from the language flag at the
// moment of the call; a new text each call.
inline std::string map_transfer_error(TransferErrorKind kind, bool english) {
  return transfer_error_pair(kind).pick(english);
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(TransferErrorKind kind) : v_(std::in_place_index<1>, kind) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  TransferErrorKind error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TransferErrorKind> v_;
};

struct Done {};
using Status = Result<Done>;
inline Status ok_status() { return Done{}; }

}  // namespace quarrybox::transfer

// Returns the failure of an expression of type Result<...> from the enclosing
// function, whose own result type must accept a TransferErrorKind.
#define QB_TRY(expr)                                         \
  do {                                                       \
    auto&& qb_try_result_ = (expr);                          \
    if (!qb_try_result_.ok()) return qb_try_result_.error(); \
  } while (0)
