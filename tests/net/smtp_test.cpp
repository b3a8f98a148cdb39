// The SMTP client over a scripted in-memory connection: the dialogue it writes,
// dot-stuffing, the choice of sign-in mechanism, and in which phase each kind
// of failure is reported (which decides whether a message may have gone out).

#include <gtest/gtest.h>

#include <deque>

#include "net/smtp.hpp"

namespace velmora::net::smtp {
namespace {

// Answers each command with the next scripted reply; records what was
// written; can break the connection at a chosen write.
class ScriptedStream : public Stream {
 public:
  // replies[0] is the greeting; then one entry per command written ("" = the
  // server closes the connection instead of answering).
  ScriptedStream(std::deque<std::string> replies, std::string* log)
      : replies_(std::move(replies)), log_(log) {}

  // The write whose data contains `marker` fails (the connection breaks).
  void break_on_write_of(std::string marker) { break_marker_ = std::move(marker); }

  NetResult<std::string> read_line(std::size_t max_length) override {
    while (pending_.empty()) {
      if (replies_.empty() || replies_.front().empty()) {
        return NetError{NetErrorKind::closed, "closed"};
      }
      if (!awaiting_) return NetError{NetErrorKind::timeout, "nothing to answer"};
      pending_ = replies_.front();
      replies_.pop_front();
      awaiting_ = false;
    }
    auto nl = pending_.find("\r\n");
    std::string line = pending_.substr(0, nl);
    pending_ = nl == std::string::npos ? "" : pending_.substr(nl + 2);
    if (line.size() > max_length) return NetError{NetErrorKind::too_long, "long"};
    return line;
  }
  NetResult<std::string> read_exact(std::size_t) override {
    return NetError{NetErrorKind::io, "unused"};
  }
  NetResult<std::monostate> write_all(std::string_view data) override {
    if (!break_marker_.empty() && data.find(break_marker_) != std::string_view::npos) {
      return NetError{NetErrorKind::closed, "broken"};
    }
    *log_ += data;
    // A command (or the final ".") waits for its reply; message content does not.
    if (data.ends_with("\r\n") && (data.size() < 600 || data == ".\r\n")) awaiting_ = true;
    return std::monostate{};
  }
  void close() override {}

  void greet() { awaiting_ = true; }

 private:
  std::deque<std::string> replies_;
  std::string* log_;
  std::string pending_;
  std::string break_marker_;
  bool awaiting_ = false;
};

struct Dialogue {
  std::string log;
  Client client;
  ScriptedStream* stream;
};

std::unique_ptr<Dialogue> dialogue(std::deque<std::string> replies) {
  auto d = std::make_unique<Dialogue>(Dialogue{{}, Client(nullptr), nullptr});
  auto stream = std::make_unique<ScriptedStream>(std::move(replies), &d->log);
  d->stream = stream.get();
  stream->greet();
  Options options;
  options.client_name = "client.example";
  d->client = Client(std::move(stream), options);
  return d;
}

const std::string kEhlo =
    "250-mail.example\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
const Envelope kEnvelope{"me@example.test", {"a@example.test", "b@example.test"}};

TEST(SmtpDotStuff, LineEndsAndLeadingDots) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"x\r\n.y\r\n..z", "x\r\n..y\r\n...z\r\n.\r\n"},
      {"bare\nlf\rcr\r\n.dot", "bare\r\nlf\r\ncr\r\n..dot\r\n.\r\n"},
      {"a.b\r\n .c", "a.b\r\n .c\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dot_stuff(c.in), c.out) << c.in;
}

TEST(SmtpClient, FullDialogueWithPlainSignIn) {
  auto d = dialogue({"220 ready\r\n", kEhlo, "235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "251 ok\r\n",
                     "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
  ASSERT_FALSE(failed(d->client.read_greeting()));
  ASSERT_FALSE(failed(d->client.ehlo()));
  EXPECT_EQ(d->client.extensions(),
            (std::vector<std::string>{"PIPELINING", "AUTH PLAIN LOGIN", "8BITMIME"}));
  ASSERT_FALSE(failed(d->client.authenticate({"me", "secret"})));
  auto sent = d->client.send(kEnvelope, "Subject: x\r\n\r\n.hidden\r\n");
  ASSERT_FALSE(failed(sent)) << error_of(sent).detail;
  EXPECT_EQ(std::get<Reply>(sent).code, 250);
  d->client.quit();
  // "\0me\0secret" in base64.
  EXPECT_EQ(
      d->log,
      "EHLO client.example\r\nAUTH PLAIN AG1lAHNlY3JldA==\r\n"
      "MAIL FROM:<me@example.test>\r\nRCPT TO:<a@example.test>\r\nRCPT TO:<b@example.test>\r\n"
      "DATA\r\nSubject: x\r\n\r\n..hidden\r\n.\r\nQUIT\r\n");
}

TEST(SmtpClient, SignInMechanisms) {
  // LOGIN when PLAIN is not offered.
  auto login = dialogue({"220 ready\r\n", "250-x\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n",
                         "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"});
  ASSERT_FALSE(failed(login->client.read_greeting()));
  ASSERT_FALSE(failed(login->client.ehlo()));
  ASSERT_FALSE(failed(login->client.authenticate({"me", "secret"})));
  EXPECT_EQ(login->log, "EHLO client.example\r\nAUTH LOGIN\r\nbWU=\r\nc2VjcmV0\r\n");

  // The old "AUTH=PLAIN" form counts.
  auto old = dialogue({"220 ready\r\n", "250-x\r\n250 AUTH=PLAIN\r\n", "235 ok\r\n"});
  ASSERT_FALSE(failed(old->client.read_greeting()));
  ASSERT_FALSE(failed(old->client.ehlo()));
  EXPECT_FALSE(failed(old->client.authenticate({"me", "secret"})));

  // Neither: nothing is sent.
  auto none = dialogue({"220 ready\r\n", "250-x\r\n250 AUTH CRAM-MD5\r\n"});
  ASSERT_FALSE(failed(none->client.read_greeting()));
  ASSERT_FALSE(failed(none->client.ehlo()));
  auto r = none->client.authenticate({"me", "secret"});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(error_of(r).kind, ErrorKind::no_auth_mechanism);
  EXPECT_EQ(error_of(r).phase, Phase::auth);

  // A refusal code.
  auto refused = dialogue({"220 ready\r\n", kEhlo, "535 5.7.8 bad\r\n"});
  ASSERT_FALSE(failed(refused->client.read_greeting()));
  ASSERT_FALSE(failed(refused->client.ehlo()));
  r = refused->client.authenticate({"me", "wrong"});
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(error_of(r).code, 535);
  EXPECT_TRUE(error_of(r).refused());
  EXPECT_FALSE(error_of(r).uncertain());
}

// Where a send stops decides whether the message may have been delivered: only
// after the final "." went out and without a refusal code.
TEST(SmtpClient, FailurePhasesOfASend) {
  struct Case {
    const char* name;
    std::deque<std::string> replies;  // after greeting, EHLO and AUTH
    std::string break_on;             // a write that fails
    Phase phase;
    int code;
    bool uncertain;
  } cases[] = {
      {"MAIL refused", {"550 no\r\n"}, "", Phase::mail, 550, false},
      {"second RCPT refused",
       {"250 ok\r\n", "250 ok\r\n", "550 5.1.1 unknown\r\n", "250 reset\r\n"},
       "",
       Phase::rcpt,
       550,
       false},
      {"RCPT temporarily refused",
       {"250 ok\r\n", "451 later\r\n", "250 reset\r\n"},
       "",
       Phase::rcpt,
       451,
       false},
      {"DATA refused",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "554 no\r\n"},
       "",
       Phase::data,
       554,
       false},
      {"closed before DATA answer",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", ""},
       "",
       Phase::data,
       0,
       false},
      {"broken while writing the message",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"},
       "Subject",
       Phase::content,
       0,
       false},
      {"broken while writing the final dot",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"},
       ".\r\n",
       Phase::end_of_data,
       0,
       true},
      {"closed after the final dot",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", ""},
       "",
       Phase::end_of_data,
       0,
       true},
      {"refused after the final dot",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "554 spam\r\n"},
       "",
       Phase::end_of_data,
       554,
       false},
      {"garbage after the final dot",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "hello\r\n"},
       "",
       Phase::end_of_data,
       0,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> replies{"220 ready\r\n", kEhlo, "235 ok\r\n"};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    auto d = dialogue(std::move(replies));
    if (!c.break_on.empty()) d->stream->break_on_write_of(c.break_on);
    ASSERT_FALSE(failed(d->client.read_greeting()));
    ASSERT_FALSE(failed(d->client.ehlo()));
    ASSERT_FALSE(failed(d->client.authenticate({"me", "secret"})));
    auto r = d->client.send(kEnvelope, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_TRUE(failed(r));
    EXPECT_EQ(error_of(r).phase, c.phase) << phase_name(error_of(r).phase);
    EXPECT_EQ(error_of(r).code, c.code);
    EXPECT_EQ(error_of(r).uncertain(), c.uncertain);
  }
}

TEST(SmtpClient, RepliesAndArguments) {
  // A greeting of several lines is one reply; a 554 greeting refuses.
  auto multi = dialogue({"220-first\r\n220 second\r\n"});
  auto g = multi->client.read_greeting();
  ASSERT_FALSE(failed(g));
  EXPECT_EQ(std::get<Reply>(g).lines, (std::vector<std::string>{"first", "second"}));
  auto busy = dialogue({"554 go away\r\n"});
  g = busy->client.read_greeting();
  ASSERT_TRUE(failed(g));
  EXPECT_TRUE(error_of(g).refused());

  // Lines of one reply must share their code.
  auto mixed = dialogue({"220-a\r\n250 b\r\n"});
  g = mixed->client.read_greeting();
  ASSERT_TRUE(failed(g));
  EXPECT_EQ(error_of(g).kind, ErrorKind::malformed_reply);

  // An address that would break the command line is never written.
  auto d = dialogue({"220 ready\r\n", kEhlo});
  ASSERT_FALSE(failed(d->client.read_greeting()));
  ASSERT_FALSE(failed(d->client.ehlo()));
  auto r = d->client.send({"me@example.test", {"a@example.test>\r\nRSET"}}, "x");
  ASSERT_TRUE(failed(r));
  EXPECT_EQ(error_of(r).kind, ErrorKind::bad_argument);
  EXPECT_EQ(d->log, "EHLO client.example\r\n");
}

}  // namespace
}  // namespace velmora::net::smtp
