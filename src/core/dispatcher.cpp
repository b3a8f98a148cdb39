/*
 * Runs registered commands and supplies the answer machinery. Every Reply copy shares one State,
 * whose call_once allows a single answer and whose destructor answers the incomplete text when no
 * copy answered. The ArgConverter specialisations turn a JSON value into an argument or a
 * serde-style reason. invoke_handler finds the call's entry by its name, runs async entries as
 * they are, and wraps sync ones so that a throwing body still gets exactly one answer.
 */
#include "core/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmora::core {

struct Reply::State {
  std::string command;
  AnswerFn answer;
  AnswerPieces pieces;
  std::once_flag once;
  std::atomic<bool> done{false};

  // call_once lets the first delivery win even when copies answer from different threads, and done
  // is set inside it before the answer function runs.
  void deliver(Answer a) {
    std::call_once(once, [&] {
      done = true;
      if (answer) answer(std::move(a));
    });
  }
  // Runs when the last Reply copy goes away; if none answered, the call gets, for example,
  // "command wait_attachment_download did not complete".
  ~State() {
    if (!done) deliver(Answer(Failure{command_incomplete_text(command)}));
  }
};

Reply::Reply(std::string command, AnswerFn answer, AnswerPieces pieces)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->answer = std::move(answer);
  state_->pieces = std::move(pieces);
}

void Reply::operator()(Answer answer) const { state_->deliver(std::move(answer)); }

bool Reply::answered() const { return state_->done; }

const AnswerPieces& Reply::pieces() const { return state_->pieces; }

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_incomplete_text(std::string_view command) {
  return "command " + std::string(command) + " did not complete";
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::variant<std::string, std::string> ArgConverter<std::string>::convert(const Json& v) {
  if (v.is_string())
    return std::variant<std::string, std::string>(std::in_place_index<0>, v.get<std::string>());
  return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                invalid_type_reason(v, "a string"));
}

std::variant<std::uint64_t, std::string> ArgConverter<std::uint64_t>::convert(const Json& v) {
  // A non-negative integer stored as signed, such as 5, is accepted; -1 gives an invalid-value
  // reason, while floats, strings and other types give the invalid-type reason.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return invalid_value_reason(v, "u64");
  }
  return invalid_type_reason(v, "u64");
}

std::variant<std::uint32_t, std::string> ArgConverter<std::uint32_t>::convert(const Json& v) {
  if (!v.is_number_integer()) return invalid_type_reason(v, "u32");
  // The limit is 4294967295: an unsigned 4294967296 or a signed -1 is refused as an invalid value,
  // and only values that pass are narrowed.
  if (v.is_number_unsigned()
          ? v.get<std::uint64_t>() > 0xFFFF'FFFFull
          : (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 0xFFFF'FFFFll)) {
    return invalid_value_reason(v, "u32");
  }
  return static_cast<std::uint32_t>(v.get<std::int64_t>());
}

std::variant<std::vector<Json>, std::string> ArgConverter<std::vector<Json>>::convert(
    const Json& v) {
  using Out = std::variant<std::vector<Json>, std::string>;
  if (!v.is_array()) return Out(std::in_place_index<1>, invalid_type_reason(v, "a sequence"));
  return Out(std::in_place_index<0>, v.get<std::vector<Json>>());
}

std::variant<bool, std::string> ArgConverter<bool>::convert(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type_reason(v, "a boolean");
}

bool Dispatcher::invoke_handler(Call call) {
  auto it = index_.find(call.name);
  if (it == index_.end()) return false;
  const Entry& entry = entries_[it->second];
  // An async entry only starts its task, which answers through its own Reply, so no guard is added
  // here.
  if (entry.info.kind == Kind::async) {
    entry.run(call);
    return true;
  }
  // A synchronous body that throws leaves its locks marked as failed; the call
  // itself still gets exactly one answer.
  AnswerFn answer = call.answer;
  // The flag is shared by every copy of the wrapper, so if the body answered and then threw, the
  // catch's failure answer is dropped.
  auto once = std::make_shared<std::once_flag>();
  call.answer = [answer, once](Answer a) {
    std::call_once(*once, [&] {
      if (answer) answer(std::move(a));
    });
  };
  AnswerFn guarded = call.answer;
  try {
    entry.run(call);
  } catch (...) {
    guarded(Answer(Failure{command_incomplete_text(entry.info.name)}));
  }
  return true;
}

std::vector<CommandInfo> Dispatcher::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.info);
  return out;
}

void Dispatcher::add(std::string name, Kind kind, std::vector<std::string> args,
                     std::function<void(Call&)> run) {
  // Names must be unique, so a lookup never has to choose between two bodies.
  if (index_.count(name)) {
    std::fprintf(stderr, "velmora: command %s registered twice\n", name.c_str());
    std::abort();
  }
  // The index stores positions in entries_, which only grows, so positions stay valid and
  // commands() keeps registration order.
  index_.emplace(name, entries_.size());
  entries_.push_back(Entry{CommandInfo{std::move(name), kind, std::move(args)}, std::move(run)});
}

}  // namespace velmora::core
