#pragma once
// The command dispatcher: the one handler the desktop shell calls for every
// command the web interface invokes.
//
// A command is registered with its name, its kind, its arguments in the order
// they are read, and its body:
//
//   dispatcher.sync("save_pins", state_files::save_pins, arg::app, arg::key<Json>("pins"),
//   arg::lock); dispatcher.async("set_ui_language_settings", ui_language::set_ui_language_settings,
//                    arg::app, arg::window, arg::key<std::string>("preference"),
//                    arg::key<std::string>("language"));
//
// - sync: the arguments are read and the body runs on the calling thread (the
//   event-loop thread); the call is answered before invoke_handler returns. The
//   body is `Result<T>(args...)` with T one of OrderedJson, Json, RawJson or void.
// - async: invoke_handler starts one task on the runtime and returns; the task
//   reads the arguments and runs the body `void(args..., Reply)`, which answers
//   through the Reply whenever it is done (from any thread).
//
// Arguments are read strictly in the registered order; the first one that is
// missing or does not convert answers the framework's English argument error
// and the body does not run. Roles (app, window and the shared states such as
// lock) come from the call and the App. All commands are listed in one place,
// lib/command_table.cpp; a module adds its command there with one line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/storage_lock.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::core {

using json::Json;
using json::OrderedJson;

// JSON text that is already written, for answers too large to build as a value
// and write again (the whole mailbox). The shell puts the text into its reply as
// it stands; whoever makes one vouches that it is valid JSON.
struct RawJson {
  std::string text;
};

// An answer: the body's value as JSON, or one error text. A successful answer
// may instead carry RawJson: then raw() is set, value() is null and the reply's
// value is raw()'s text, verbatim.
class Answer : public Result<OrderedJson> {
 public:
  using Result<OrderedJson>::Result;
  Answer(Result<OrderedJson> result) : Result<OrderedJson>(std::move(result)) {}  // NOLINT
  Answer(RawJson raw)                                                             // NOLINT
      : Result<OrderedJson>(OrderedJson(nullptr)),
        raw_(std::make_shared<const std::string>(std::move(raw.text))) {}

  // The pre-written JSON text of a successful answer, or nullptr.
  const std::string* raw() const { return raw_.get(); }

 private:
  std::shared_ptr<const std::string> raw_;
};
// Called at most once per call, from any thread.
using AnswerFn = std::function<void(Answer)>;
// Takes the next piece of a successful answer's JSON text; false when nobody
// reads any more.
using AnswerPieces = std::function<bool(std::string&& piece)>;

// The window that made a call, as the shell determined it.
struct Window {
  std::string label;
  std::optional<std::string> url;  // its current address; none when it cannot be read
};

// One command call as the shell delivers it.
struct Call {
  std::string name;
  Json args = Json::object();  // the argument object, camelCase keys
  Window window;
  AnswerFn answer;
  // Set when the caller takes the answer's text in pieces. A body that can
  // writes its successful answer's JSON text through it as it is produced and
  // then answers with an empty RawJson; any other answer is whole as usual.
  AnswerPieces pieces;
};

// The answer handle of an asynchronous body. Copies share one answer: the first
// answer wins, later ones are ignored. If every copy goes without an answer (a
// body that threw, or forgot), the call is answered with the framework's text
// that the command did not complete, so the interface never waits forever.
class Reply {
 public:
  Reply(std::string command, AnswerFn answer, AnswerPieces pieces = {});
  void operator()(Answer answer) const;
  void ok(OrderedJson value = nullptr) const { (*this)(Answer(std::move(value))); }
  void fail(std::string text) const { (*this)(Answer(Failure{std::move(text)})); }
  bool answered() const;
  // The call's piece writer (see Call::pieces); empty when the answer goes whole.
  const AnswerPieces& pieces() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Framework texts (English only, never translated).
std::string command_not_found_text(std::string_view command);
std::string command_incomplete_text(std::string_view command);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
// serde-style explanation: "invalid type: string \"3\", expected u64" (support/json.hpp,
// where the readers of stored records use them too).
using json::invalid_type_reason;
using json::invalid_value_reason;

// How a JSON value becomes an argument of type T. A module whose command takes a
// record specialises this in its commands.hpp (the only files that see the dispatcher):
//   template <> struct ArgConverter<MailSetup> {
//     static constexpr std::string_view type_name = "MailSetup";
//     static std::variant<MailSetup, std::string> convert(const Json& v);  // string = reason
//   };
template <class T>
struct ArgConverter;

template <>
struct ArgConverter<Json> {
  static constexpr std::string_view type_name = "";  // any JSON value, null included
  static std::variant<Json, std::string> convert(const Json& v) { return v; }
};

template <>
struct ArgConverter<std::string> {
  static constexpr std::string_view type_name = "text";
  static std::variant<std::string, std::string> convert(const Json& v);
};

template <>
struct ArgConverter<std::uint64_t> {
  static constexpr std::string_view type_name = "u64";
  static std::variant<std::uint64_t, std::string> convert(const Json& v);
};

template <>
struct ArgConverter<std::uint32_t> {
  static constexpr std::string_view type_name = "u32";
  static std::variant<std::uint32_t, std::string> convert(const Json& v);
};

// A JSON array, each element any JSON value.
template <>
struct ArgConverter<std::vector<Json>> {
  static constexpr std::string_view type_name = "list";
  static std::variant<std::vector<Json>, std::string> convert(const Json& v);
};

template <>
struct ArgConverter<bool> {
  static constexpr std::string_view type_name = "boolean";
  static std::variant<bool, std::string> convert(const Json& v);
};

// Optional: an absent key and null both give none.
template <class T>
struct ArgConverter<std::optional<T>> {
  static constexpr bool optional = true;
  static std::string type_name_text() {
    std::string inner(ArgConverter<T>::type_name);
    return inner.empty() ? "optional" : "optional " + inner;
  }
  using Out = std::variant<std::optional<T>, std::string>;
  static Out convert(const Json& v) {
    if (v.is_null()) return Out(std::in_place_index<0>);
    auto inner = ArgConverter<T>::convert(v);
    if (auto* why = std::get_if<1>(&inner)) return Out(std::in_place_index<1>, std::move(*why));
    return Out(std::in_place_index<0>, std::move(std::get<0>(inner)));
  }
};

namespace detail {

template <class C>
concept OptionalConverter = requires {
  C::optional;
};

template <class T>
std::string type_name_of() {
  if constexpr (OptionalConverter<ArgConverter<T>>) {
    return ArgConverter<T>::type_name_text();
  } else {
    return std::string(ArgConverter<T>::type_name);
  }
}

}  // namespace detail

// Argument descriptors. Each has `type` (what the body receives; references of
// roles travel as std::reference_wrapper), `describe()` for the command table,
// and `read()`, which answers the value or sets the framework's error text.
namespace arg {

struct AppRole {
  using type = std::reference_wrapper<App>;
  std::string describe() const { return "app"; }
  std::optional<type> read(App& app, const Call&, std::string&) const { return std::ref(app); }
};

struct WindowRole {
  using type = Window;
  std::string describe() const { return "window"; }
  std::optional<type> read(App&, const Call& call, std::string&) const { return call.window; }
};

// A shared state registered in the App, reached by its role name.
template <class T>
struct StateRole {
  using type = std::reference_wrapper<T>;
  std::string_view role;
  std::string describe() const { return std::string(role); }
  std::optional<type> read(App& app, const Call& call, std::string& error) const {
    if (T* state = app.try_state<T>()) return std::ref(*state);
    error =
        "state not managed for field `" + std::string(role) + "` on command `" + call.name + "`";
    return std::nullopt;
  }
};

template <class T>
constexpr StateRole<T> state(std::string_view role) {
  return StateRole<T>{role};
}

// A member of the argument object, by its exact key.
template <class T>
struct Key {
  using type = T;
  std::string_view name;
  std::string describe() const {
    std::string type_name = detail::type_name_of<T>();
    std::string out = "`" + std::string(name) + "`";
    return type_name.empty() ? out : out + " (" + type_name + ")";
  }
  std::optional<type> read(App&, const Call& call, std::string& error) const {
    const Json* value = json::member(call.args, name);
    if (!value) {
      if constexpr (detail::OptionalConverter<ArgConverter<T>>) {
        return T();
      } else {
        error = invalid_args_text(call.name, name, missing_key_reason(call.name, name));
        return std::nullopt;
      }
    }
    auto converted = ArgConverter<T>::convert(*value);
    if (auto* why = std::get_if<1>(&converted)) {
      error = invalid_args_text(call.name, name, *why);
      return std::nullopt;
    }
    return std::move(std::get<0>(converted));
  }
};

template <class T>
constexpr Key<T> key(std::string_view name) {
  return Key<T>{name};
}

inline constexpr AppRole app{};
inline constexpr WindowRole window{};
inline constexpr StateRole<StorageLock> lock{"lock"};
// The roles of states owned by modules are declared where their commands are
// registered: `gate` in lib/command_table.cpp, `tracker` in
// attachment_download/commands.hpp.

}  // namespace arg

enum class Kind { sync, async };

struct CommandInfo {
  std::string name;
  Kind kind;
  std::vector<std::string> args;  // "app", "lock", "`pins`", "`generation` (u64)", ...
};

namespace detail {

template <class V>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<std::reference_wrapper<T>> : std::true_type {};

// Roles arrive as references, everything else is moved into the body.
template <class V>
decltype(auto) unwrap(V& v) {
  if constexpr (IsRef<V>::value) {
    return v.get();
  } else {
    return std::move(v);
  }
}

inline Answer to_answer(Result<OrderedJson>&& r) { return std::move(r); }
inline Answer to_answer(Result<Json>&& r) {
  if (!r.ok()) return r.failure();
  return Answer(OrderedJson(std::move(r).value()));
}
inline Answer to_answer(Result<RawJson>&& r) {
  if (!r.ok()) return r.failure();
  return Answer(std::move(r).value());
}
inline Answer to_answer(Status&& r) {
  if (!r.ok()) return r.failure();
  return Answer(OrderedJson(nullptr));
}

// Reads every argument in order, stopping at the first failure.
template <class... A>
bool read_all(App& app, const Call& call, const std::tuple<A...>& descs,
              std::tuple<std::optional<typename A::type>...>& out, std::string& error) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(out) = std::get<I>(descs).read(app, call, error),
             std::get<I>(out).has_value()) &&
            ...);
  }
  (std::index_sequence_for<A...>{});
}

template <class Body, class... V, class... Extra>
decltype(auto) call_body(Body& body, std::tuple<std::optional<V>...>& values, Extra&&... extra) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return body(unwrap(*std::get<I>(values))..., std::forward<Extra>(extra)...);
  }
  (std::index_sequence_for<V...>{});
}

}  // namespace detail

class Dispatcher {
 public:
  explicit Dispatcher(App& app) : app_(app) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  App& app() const { return app_; }

  // Registration happens at start-up, before the first call; a name registered
  // twice is a programming error and aborts.
  template <class Body, class... A>
  void sync(std::string name, Body body, A... args) {
    std::tuple<A...> descs{args...};
    App* app = &app_;
    auto run = [app, body = std::move(body), descs](Call& call) mutable {
      std::tuple<std::optional<typename A::type>...> values;
      std::string error;
      if (!detail::read_all(*app, call, descs, values, error)) {
        call.answer(Answer(Failure{std::move(error)}));
        return;
      }
      call.answer(detail::to_answer(detail::call_body(body, values)));
    };
    add(std::move(name), Kind::sync, {args.describe()...}, std::move(run));
  }

  template <class Body, class... A>
  void async(std::string name, Body body, A... args) {
    std::tuple<A...> descs{args...};
    // The task holds the App, never the dispatcher: the App's runtime finishes
    // its tasks before the App goes.
    App* app = &app_;
    auto run = [app, body = std::move(body), descs](Call& call) {
      auto shared = std::make_shared<Call>(std::move(call));
      app->runtime().spawn([app, body, descs, shared]() mutable {
        Reply reply(shared->name, shared->answer, shared->pieces);
        std::tuple<std::optional<typename A::type>...> values;
        std::string error;
        if (!detail::read_all(*app, *shared, descs, values, error)) {
          reply.fail(std::move(error));
          return;
        }
        detail::call_body(body, values, reply);
      });
    };
    add(std::move(name), Kind::async, {args.describe()...}, std::move(run));
  }

  // Handles one call. False: the name is not a command here (compared byte for
  // byte); the call is dropped unanswered and the shell rejects it itself.
  bool invoke_handler(Call call);

  // Every registered command, in registration order.
  std::vector<CommandInfo> commands() const;

 private:
  struct Entry {
    CommandInfo info;
    std::function<void(Call&)> run;
  };
  void add(std::string name, Kind kind, std::vector<std::string> args,
           std::function<void(Call&)> run);

  App& app_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace velmora::core
