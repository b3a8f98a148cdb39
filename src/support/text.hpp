#pragma once
// Bilingual user texts and the result type every operation returns.
//
// A user-facing text is a fixed Polish/English pair; which half the user sees is
// decided when the text is produced, by the process-wide language flag that the
// ui_language module owns. Errors are values: an operation answers either its
// value or a Failure that carries the already chosen text.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

struct BiText {
  std::string_view pl;
  std::string_view en;

  std::string pick(bool english) const { return std::string(english ? en : pl); }
  friend bool operator==(const BiText&, const BiText&) = default;
};

// A failure with its user-facing text, already in the chosen language.
struct Failure {
  std::string text;
  friend bool operator==(const Failure&, const Failure&) = default;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Failure& failure() const { return std::get<1>(v_); }
  const std::string& error() const { return failure().text; }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), f_(std::move(f)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Failure& failure() const { return f_; }
  const std::string& error() const { return f_.text; }

 private:
  bool failed_ = false;
  Failure f_;
};

using Status = Result<void>;

}  // namespace velmora
