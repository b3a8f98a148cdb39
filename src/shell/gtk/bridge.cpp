#include "shell/gtk/bridge.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora::shell::gtk {

using nlohmann::json;

// Hides the command bridge from every frame but the top one: frames of other
// origins never reach it, and the application's own pages need it only at the
// top.
constexpr char kFrameGuardScript[] =
    "(function () {\n"
    "  if (window.top === window) return;\n"
    "  var ns = window.webkit;\n"
    "  if (!ns) return;\n"
    "  var handlers = ns.messageHandlers;\n"
    "  var handler = handlers && handlers.velmora;\n"
    "  if (handler) {\n"
    "    var proto = Object.getPrototypeOf(handler);\n"
    "    try { delete proto.postMessage; } catch (e) {}\n"
    "    try { Object.defineProperty(proto, 'postMessage', { value: undefined }); } catch (e) {}\n"
    "  }\n"
    "  try { delete Object.getPrototypeOf(ns).messageHandlers; } catch (e) {}\n"
    "})();\n";

constexpr char kEmitFunction[] =
    "if (typeof globalThis.__velmoraEmit === 'function') "
    "globalThis.__velmoraEmit(event, JSON.parse(payload));";

constexpr char kReadyCommand[] = "__velmora_ready";

namespace {

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The answer handle of one bridge message: the reply goes back on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The text an answer travels to the page as (web/BRIDGE.md): {"ok":value} or
// {"error":text}, every character outside ASCII written as a \u escape. The
// envelope is written around the value's own text, so the value keeps its
// declared key order, and a pre-written answer (the whole mailbox can be tens
// of megabytes) goes out without being parsed and written again; the escape
// writes straight into the envelope, in one pass.
std::string reply_text(const core::Answer& answer) {
  std::string out;
  if (answer.ok()) {
    std::string dumped;
    const std::string& value = answer.raw() ? *answer.raw() : (dumped = dump(answer.value()));
    out.reserve(value.size() + value.size() / 8 + 8);
    out += "{\"ok\":";
    append_ascii_json(out, value);
    out += '}';
    return out;
  }
  json envelope;
  envelope["error"] = answer.error();
  return ascii_json_text(dump(envelope));
}

// Hands the reply text to the page. The page parses it itself: one ASCII
// string reaches the page far sooner than a value (seconds sooner for a large
// mailbox). The text's buffer becomes the bytes WebKit reads, without a copy.
void send_reply(PendingReply* pending, std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

}  // namespace

// The bridge's WebKit callback (a friend of the shell).
struct BridgeCallbacks {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* win = static_cast<GtkShell::Win*>(data);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    GtkShell* shell = win->shell;
    // Answered once, from any thread; always delivered on the main thread.
    core::AnswerFn answer = [shell, pending](core::Answer result) {
      if (shell->in_event_loop()) {
        send_reply(pending, reply_text(result));
        return;
      }
      // The text is written here, on the answering thread, so that the event
      // loop only hands it over.
      auto shared = std::make_shared<std::string>(reply_text(result));
      if (!shell->enqueue([pending, shared] { send_reply(pending, std::move(*shared)); })) {
        // The loop has ended; nobody waits for the answer any more.
      }
    };
    char* text = jsc_value_to_json(value, 0);
    json message = text ? json::parse(text, nullptr, false) : json();
    g_free(text);
    shell->handle_message(*win, message, std::move(answer));
    return TRUE;
  }
};

void attach_bridge(GtkShell::Win& win) {
  win.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(win.content, "velmora",
                                                                         nullptr);
  WebKitUserScript* guard =
      webkit_user_script_new(kFrameGuardScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(win.content, guard);
  webkit_user_script_unref(guard);
  g_signal_connect(win.content, "script-message-with-reply-received::velmora",
                   G_CALLBACK(BridgeCallbacks::on_message), &win);
}

// --- events ---

void GtkShell::deliver(Win& win, const std::string& event, const json& payload) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(dump(payload).c_str()));
  webkit_web_view_call_async_javascript_function(win.view, kEmitFunction, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void GtkShell::emit_on_main(const std::string& label, const std::string& event,
                            const json& payload) {
  Win* win = find(label);
  if (!win) return;  // no such window: nobody to tell
  if (hub_.emit(label, event, payload)) deliver(*win, event, payload);
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const json& payload) {
  if (in_event_loop()) {
    emit_on_main(label, event, payload);
    return;
  }
  enqueue([this, label, event, payload] { emit_on_main(label, event, payload); });
}

void GtkShell::emit_all(const std::string& event, const json& payload) {
  auto all = [this, event, payload] {
    std::vector<std::string> labels;
    for (const auto& [label, win] : windows_) labels.push_back(label);
    for (const auto& label : labels) emit_on_main(label, event, payload);
  };
  if (in_event_loop()) {
    all();
  } else {
    enqueue(all);
  }
}

// --- the bridge ---

void GtkShell::handle_message(Win& win, const json& message, core::AnswerFn answer) {
  const char* uri = webkit_web_view_get_uri(win.view);
  if (!uri || !is_app_page(uri, origins_)) {
    answer(core::Answer(Failure{"commands are only available to Velmora's own pages"}));
    return;
  }
  const json* cmd = message.is_object() ? &message["cmd"] : nullptr;
  if (!cmd || !cmd->is_string()) {
    answer(core::Answer(Failure{"invalid command message"}));
    return;
  }
  const std::string name = cmd->get<std::string>();
  json args = json::object();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) {
      answer(core::Answer(Failure{"invalid command message"}));
      return;
    }
    args = *it;
  }

  if (name == kReadyCommand) {
    win.ready = true;
    win.restarts = 0;
    if (win.watchdog) g_source_remove(win.watchdog);
    win.watchdog = 0;
    answer(core::Answer(json::value_t::null));
    if (!held_loads_.empty()) release_start_up_loads_when_drawn();
    return;
  }
  if (name.rfind("plugin:", 0) == 0) {
    if (!context_ || !context_->grants.allows(win.label, name)) {
      answer(core::Answer(Failure{name + " not allowed on window \"" + win.label + "\""}));
      return;
    }
    answer(framework_call(win, name, args));
    return;
  }
  // The page takes the answer from the local origin (answer_route.cpp): it
  // gets a one-time token now and the call runs when the page fetches it.
  if (auto it = message.find("stream"); it != message.end() && *it == true) {
    std::string token = answer_tokens_.offer(
        {win.label, std::string(uri), name, std::move(args), std::chrono::steady_clock::now()});
    answer(core::Answer(core::OrderedJson{{"stream", std::move(token)}}));
    return;
  }
  core::Call call;
  call.name = name;
  call.args = std::move(args);
  call.window = core::Window{win.label, std::string(uri)};
  call.answer = answer;
  if (!dispatcher_ || !dispatcher_->invoke_handler(std::move(call))) {
    answer(core::Answer(Failure{core::command_not_found_text(name)}));
  }
}

core::Answer GtkShell::framework_call(Win& win, const std::string& key, const json& args) {
  using core::Answer;
  auto ok = [](json value = nullptr) { return Answer(core::OrderedJson(std::move(value))); };
  auto bad = [&](const std::string& field, const std::string& why) {
    const auto bar = key.find('|');
    const std::string command = bar == std::string::npos ? key : key.substr(bar + 1);
    return Answer(Failure{core::invalid_args_text(command, field, why)});
  };
  auto text_arg = [&](const char* field) -> std::optional<std::string> {
    auto it = args.find(field);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  GtkWindow* window = GTK_WINDOW(win.window);
  GdkWindow* gdk = gtk_widget_get_window(win.window);
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = scale_of(win);

  if (key == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return bad("event", "invalid event name");
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_integer())
      return bad("handler", "expected an integer");
    const std::int64_t id = handler->get<std::int64_t>();
    for (auto& pending : hub_.listen(win.label, *event, id))
      deliver(win, pending.event, pending.payload);
    return ok(id);
  }
  if (key == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return bad("event", "invalid event name");
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) return bad("eventId", "expected an integer");
    hub_.unlisten(win.label, *event, id->get<std::int64_t>());
    return ok();
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return bad("event", "invalid event name");
    json payload = args.contains("payload") ? args["payload"] : json();
    if (key == "plugin:event|emit") {
      emit_all(*event, payload);
      return ok();
    }
    std::optional<std::string> target = text_arg("target");
    if (!target) {
      auto it = args.find("target");
      if (it != args.end() && it->is_object() && it->contains("label") &&
          (*it)["label"].is_string()) {
        target = (*it)["label"].get<std::string>();
      }
    }
    if (!target) return bad("target", "expected a window label");
    emit_to(*target, *event, payload);
    return ok();
  }

  if (key == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(win.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
    return ok();
  }
  if (key == "plugin:window|minimize") {
    gtk_window_iconify(window);
    return ok();
  }
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    if (!win.resizable) return ok();
    if (flags & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return ok();
  }
  if (key == "plugin:window|close") {
    // The page asks itself: no need to ask it again. GTK delivers the delete
    // event from an idle callback, so the mark stays until on_delete takes it;
    // cleared at once, the page would be asked again and close again, forever.
    win.closing_by_page = true;
    gtk_window_close(window);
    return ok();
  }
  if (key == "plugin:window|is_maximized") return ok(bool(flags & GDK_WINDOW_STATE_MAXIMIZED));
  if (key == "plugin:window|is_minimized") return ok(bool(flags & GDK_WINDOW_STATE_ICONIFIED));
  if (key == "plugin:window|is_fullscreen") return ok(bool(flags & GDK_WINDOW_STATE_FULLSCREEN));
  if (key == "plugin:window|is_focused") return ok(bool(gtk_window_is_active(window)));
  if (key == "plugin:window|is_visible") return ok(bool(gtk_widget_get_visible(win.window)));
  if (key == "plugin:window|is_decorated") return ok(win.decorated);
  if (key == "plugin:window|is_resizable") return ok(win.resizable);
  if (key == "plugin:window|is_maximizable") return ok(win.resizable);
  if (key == "plugin:window|is_minimizable" || key == "plugin:window|is_closable" ||
      key == "plugin:window|is_enabled") {
    return ok(true);
  }
  if (key == "plugin:window|is_always_on_top") return ok(bool(flags & GDK_WINDOW_STATE_ABOVE));
  if (key == "plugin:window|title") {
    const char* title = gtk_window_get_title(window);
    return ok(std::string(title ? title : ""));
  }
  if (key == "plugin:window|scale_factor") return ok(double(scale));
  if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size" ||
      key == "plugin:window|inner_position" || key == "plugin:window|outer_position") {
    auto state = window_state(win.label);
    if (!state) return Answer(Failure{"the window cannot be read"});
    if (key == "plugin:window|inner_size") {
      return ok({{"width", state->inner_width}, {"height", state->inner_height}});
    }
    if (key == "plugin:window|outer_size") {
      return ok({{"width", state->outer.width}, {"height", state->outer.height}});
    }
    return ok({{"x", state->outer.x}, {"y", state->outer.y}});
  }
  if (key == "plugin:app|name") return ok(context_->config.product_name);
  if (key == "plugin:app|version") return ok(context_->config.version);
  if (key == "plugin:app|identifier") return ok(context_->config.identifier);
  return Answer(Failure{key + " is not supported on this platform"});
}

}  // namespace velmora::shell::gtk
