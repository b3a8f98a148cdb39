// The body stream of an answer the page fetches from the local origin, read
// the way WebKit reads it (one 8 KB read after another at G_PRIORITY_HIGH_IDLE)
// while the store writes a large mailbox into it.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mail_store/commands.hpp"
#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "shell/gtk/piece_stream.hpp"
#include "testkit/testkit.hpp"

namespace velmora::shell::gtk {
namespace {

constexpr gsize kReadSize = 8192;  // what WebKit asks for at a time
// WebKit hands the page's messages to the shell (a small command such as the
// start-up's view state) at this priority; GTK draws a little below it.
constexpr int kPageMessagePriority = G_PRIORITY_HIGH_IDLE;
constexpr int kDrawPriority = G_PRIORITY_HIGH_IDLE + 20;

// A store of `count` messages with 4 KB bodies.
void fill_store(const std::filesystem::path& path, int count) {
  auto opened = mail_store::open_mail_store(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  mail_store::Connection db = std::move(opened).value();
  ASSERT_TRUE(mail_store::begin_immediate(db).ok());
  for (int i = 0; i < count; ++i) {
    json::Json record = {{"id", "m" + std::to_string(i)},
                         {"account", "live:ala"},
                         {"subject", "Message " + std::to_string(i)},
                         {"date", "2026-11-" + std::to_string(10 + i % 20)},
                         {"time", "09:" + std::to_string(10 + i % 50)},
                         {"body", json::Json::array({std::string(4096, 'a' + i % 26)})}};
    ASSERT_TRUE(mail_store::upsert_message(db, record).ok());
  }
  ASSERT_TRUE(mail_store::commit(db).ok());
  db.close();
}

struct Reader {
  GInputStream* stream = nullptr;
  char buffer[kReadSize];
  std::string text;
  bool done = false;
  bool failed = false;
  // How much of the answer had been read when each small piece of work ran.
  std::size_t message_at = std::string::npos;
  std::size_t draw_at = std::string::npos;

  void next() {
    g_input_stream_read_async(
        stream, buffer, sizeof buffer, kPageMessagePriority, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Reader*>(data);
          gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
          if (n <= 0) {
            self->failed = n < 0;
            self->done = true;
            return;
          }
          if (self->text.empty()) self->post_small_work();
          self->text.append(self->buffer, static_cast<std::size_t>(n));
          self->next();
        },
        this);
  }

  // Once the first bytes are in, the page sends a small command, and the
  // window has something to draw.
  void post_small_work() {
    auto add = [this](int priority, std::size_t Reader::*at) {
      struct Mark {
        Reader* reader;
        std::size_t Reader::*at;
      };
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, priority);
      g_source_set_callback(
          source,
          [](gpointer data) {
            auto* mark = static_cast<Mark*>(data);
            mark->reader->*(mark->at) = mark->reader->text.size();
            return G_SOURCE_REMOVE;
          },
          new Mark{this, at}, [](gpointer data) { delete static_cast<Mark*>(data); });
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
    };
    add(kPageMessagePriority, &Reader::message_at);
    add(kDrawPriority, &Reader::draw_at);
  }
};

TEST(AnswerBody, SmallWorkOfTheMainLoopIsNotKeptWaitingBehindALargeAnswer) {
  testkit::TempDir dir;
  const auto path = dir / "mail.sqlite3";
  fill_store(path, 2500);
  auto whole = mail_store::read_real_mail(path);
  ASSERT_TRUE(whole.ok()) << whole.error();

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto queue = std::make_shared<PieceQueue>();
  GInputStream* stream = piece_stream_new(queue);

  // The store writes on its own thread; each piece wakes a waiting read from
  // the main loop, as the answer route does.
  auto wake = [context, stream] {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer s) {
          piece_stream_wake(G_INPUT_STREAM(s));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(stream), g_object_unref);
  };
  std::atomic<std::size_t> handed{0};
  std::thread writer([&] {
    Status written = mail_store::write_real_mail(path, [&](std::string&& piece) {
      handed += piece.size();
      if (!queue->push(std::move(piece))) return false;
      wake();
      return true;
    });
    if (written.ok()) {
      queue->finish();
    } else {
      queue->fail();
    }
    wake();
  });
  // Start reading with megabytes waiting, as when the page's fetch starts
  // behind a fast store.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (handed < 4u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Reader reader;
  reader.stream = stream;
  reader.next();
  while (!reader.done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
  }
  writer.join();
  g_object_unref(stream);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  ASSERT_TRUE(reader.done && !reader.failed);
  EXPECT_TRUE(reader.text == *whole) << "the streamed text differs from the answer";
  ASSERT_GT(reader.text.size(), 8u * 1024 * 1024);
  // Both ran within a few reads, long before the answer was through.
  EXPECT_LE(reader.message_at, 4 * kReadSize);
  EXPECT_LE(reader.draw_at, 4 * kReadSize);
}

}  // namespace
}  // namespace velmora::shell::gtk
