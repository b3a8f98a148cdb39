// The update popup's model (decisions, generations, candidate), its deferral
// file and the test that a command comes from the popup page.

#include <gtest/gtest.h>

#include <limits>

#include "testkit/file_faults.hpp"
#include "testkit/testkit.hpp"
#include "update_popup_model/model.hpp"

namespace velmora::update_popup_model {
namespace {

using std::chrono::milliseconds;
using Decision = UpdatePopupDecision;

// Wall time in Unix seconds for every decision that does not set its own.
constexpr std::int64_t kNow = 1'700'000'000;
// A steady-clock origin one hour in, so at(ms) gives offsets from it.
const SteadyTime t0{std::chrono::hours(1)};

SteadyTime at(int ms) { return t0 + milliseconds(ms); }

// Builds a deferral file's text; schema lets rows write an unsupported schemaVersion.
std::string deferral_text(const std::string& version, std::int64_t until, int schema = 1) {
  return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"version":")" + version +
         R"(","untilUnix":)" + std::to_string(until) + "}";
}

// One popup's life as a script of calls at explicit times.
struct Step {
  // decide checks decide_update_popup's answer, begin starts a popup at the bottom edge, render
  // marks it rendered, and show calls mark_update_popup_shown.
  enum Op { decide, begin, render, show } op;
  // Milliseconds after t0.
  int ms = 0;
  std::optional<Decision> expect = {};  // decide: the answer; show: shown (open) or not (none)
  // busy and mail are the user-busy and mail-popup arguments of decide; unix is the wall time
  // checked against a deferral.
  bool busy = false;
  bool mail = false;
  std::int64_t unix = kNow;
};

TEST(UpdatePopupModel, DecisionsOverOnePopupsLife) {
  using enum Decision;
  struct Row {
    const char* name;
    std::optional<Deferral> deferral;
    std::vector<Step> steps;
  };
  // An unrendered popup expires 15 s after begin, a shown one 20 s after showing (shown at 1,000,
  // expired at 21,000; shown at 14,000, still showing at 33,000), and waiting for quiet expires at
  // 30 s; a deferral holds only for its own version and only while unix is below untilUnix.
  const std::vector<Row> rows = {
      {"deferred until now+1, then considered at untilUnix",
       Deferral{1, "1.2.3", kNow + 1},
       {{Step::decide, 0, none}, {Step::decide, 0, open, false, false, kNow + 1}}},
      {"a deferral of another version does not hold",
       Deferral{1, "1.2.2", kNow + 100},
       {{Step::decide, 0, open}}},
      {"busy throughout: wait until 30 s, then expire",
       {},
       {{Step::decide, 0, wait, true},
        {Step::decide, 29'999, wait, true},
        {Step::decide, 30'000, expire, true}}},
      {"a new-mail popup holds back the opening", {}, {{Step::decide, 0, wait, false, true}}},
      {"never rendered: wait, expire at 15 s, too late to show",
       {},
       {{Step::decide, 0, open},
        {Step::begin, 0},
        {Step::decide, 14'999, wait},
        {Step::decide, 15'000, expire},
        {Step::render, 15'000},
        {Step::show, 15'000, none}}},
      {"rendered, then held back by the mail popup until quiet",
       {},
       {{Step::decide, 0, open},
        {Step::begin, 0},
        {Step::render, 100},
        {Step::decide, 200, wait, false, true},
        {Step::decide, 300, show}}},
      {"shown: showing at 19.9 s, expire at 20 s",
       {},
       {{Step::decide, 0, open},
        {Step::begin, 0},
        {Step::render, 500},
        {Step::decide, 1'000, show},
        {Step::show, 1'000, open},
        {Step::decide, 20'900, showing},
        {Step::decide, 21'000, expire}}},
      {"shown: the user turning busy ends it, a mail popup does not",
       {},
       {{Step::decide, 0, open},
        {Step::begin, 0},
        {Step::render, 0},
        {Step::show, 0, open},
        {Step::decide, 100, showing, false, true},
        {Step::decide, 200, expire, true}}},
      {"a shown popup keeps its time past the 30 s quiet wait",
       {},
       {{Step::decide, 0, open},
        {Step::begin, 0},
        {Step::render, 0},
        {Step::show, 14'000, open},
        {Step::decide, 33'000, showing}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh model with candidate 1.2.3, so generations start over.
    UpdatePopupModel m;
    ASSERT_TRUE(set_update_popup_candidate(m, "1.2.3"));
    m.deferral = row.deferral;
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.ms);
      switch (step.op) {
        case Step::decide:
          // The last argument, another blocker, is false here; OtherBlockerAndThePayloadDeadlines
          // covers it.
          EXPECT_EQ(decide_update_popup(m, at(step.ms), step.unix, step.busy, step.mail, false),
                    *step.expect);
          break;
        case Step::begin:
          ASSERT_TRUE(begin_update_popup(m, PopupEdge::bottom, at(step.ms)).ok());
          break;
        case Step::render:
          // Rendering is a flag on the popup, set directly.
          m.popup->rendered = true;
          break;
        case Step::show: {
          // Showing takes its own edge (left), and the payload carries it instead of begin's
          // bottom.
          const auto shown = mark_update_popup_shown(m, at(step.ms), PopupEdge::left);
          EXPECT_EQ(shown.has_value(), *step.expect == open);
          if (shown) {
            // The payload's generation is the model's counter, the one begin handed out.
            EXPECT_EQ(*shown, (UpdatePopupPayload{m.generation_counter, "1.2.3", PopupEdge::left}));
          }
          break;
        }
      }
    }
  }
}

TEST(UpdatePopupModel, OtherBlockerAndThePayloadDeadlines) {
  UpdatePopupModel m;
  ASSERT_TRUE(set_update_popup_candidate(m, "1.2.3"));
  // true as the last argument blocks the way a mail popup does, so the answer is wait.
  EXPECT_EQ(decide_update_popup(m, at(0), kNow, false, false, true), Decision::wait);
  ASSERT_TRUE(begin_update_popup(m, PopupEdge::top, at(0)).ok());
  // Unrendered, the popup is current for under 15 s: yes at 14,999 ms, no at 15,000 ms.
  EXPECT_EQ(current_update_popup(m, at(14'999))->generation, 1u);
  EXPECT_FALSE(current_update_popup(m, at(15'000)));
  m.popup->rendered = true;
  // Showing is accepted at 10,000 ms, before the 15 s end; a second show is refused.
  ASSERT_TRUE(mark_update_popup_shown(m, at(10'000), PopupEdge::right));
  EXPECT_FALSE(mark_update_popup_shown(m, at(10'001), PopupEdge::right)) << "shown once";
  // Once shown, the deadline is 20 s from showing: current at 29,999 ms, gone at 30,000 ms.
  EXPECT_TRUE(current_update_popup(m, at(29'999)));
  EXPECT_FALSE(current_update_popup(m, at(30'000)));
  // Keys come out in the order generation, version, edge, with the edge taken from showing.
  EXPECT_EQ(json::write_ordered(update_popup_payload_to_json(*current_update_popup(m, at(10'000)))),
            R"({"generation":1,"version":"1.2.3","edge":"right"})");
}

TEST(UpdatePopupModel, CandidateAndGenerations) {
  UpdatePopupModel m;
  // "v1.2.3" is not a semantic version; the model stays without a candidate, so begin fails.
  EXPECT_FALSE(set_update_popup_candidate(m, "v1.2.3")) << "invalid while none: no change";
  EXPECT_EQ(begin_update_popup(m, PopupEdge::bottom, at(0)).error(),
            "No verified update candidate.");
  EXPECT_TRUE(set_update_popup_candidate(m, "1.2.3"));
  // Setting the same candidate again reports no change.
  EXPECT_FALSE(set_update_popup_candidate(m, "1.2.3"));

  // One below the ceiling, begin hands out kGenerationCeiling itself; the next begin refuses and
  // leaves the popup as it was.
  m.generation_counter = kGenerationCeiling - 1;
  ASSERT_TRUE(begin_update_popup(m, PopupEdge::bottom, at(0)).ok());
  EXPECT_EQ(m.popup->generation, kGenerationCeiling);
  EXPECT_EQ(begin_update_popup(m, PopupEdge::bottom, at(1)).error(),
            "Update notification generation exhausted.");
  EXPECT_EQ(m.popup->created_at, at(0)) << "nothing changed";

  // Another candidate drops the popup and the waiting start, not the counter.
  (void)decide_update_popup(m, at(0), kNow, false, false, false);
  // After a decide, the change of candidate must leave neither a popup nor a waiting start, while
  // the counter stays at the ceiling; prerelease and build metadata are accepted.
  EXPECT_TRUE(set_update_popup_candidate(m, "1.2.4-beta.1+build.7"));
  EXPECT_FALSE(m.popup);
  EXPECT_FALSE(m.waiting_since);
  EXPECT_EQ(m.generation_counter, kGenerationCeiling);
  // Clearing the candidate is a change and returns true.
  EXPECT_TRUE(set_update_popup_candidate(m, std::nullopt));
}

TEST(UpdatePopupDeferral, ReadingRows) {
  testkit::TempDir dir;
  const auto path = dir.path() / std::string(kDeferralFile);
  const std::string valid = deferral_text("1.2.3", kNow + 10);
  // The largest int64 still reads back as kNow + 86,400.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::int64_t> until;  // none: refused with `error`
    std::string error = "Invalid update notification preferences.";
  };
  // The size limit is 4,096 bytes inclusive, reached by padding the JSON with spaces; the 65-byte
  // version is "1.2.3-" (6) plus 59 letters. Every refusal other than size shares one message.
  const std::vector<Row> rows = {
      {"valid", valid, kNow + 10},
      {"exactly 4,096 bytes", valid + std::string(4096 - valid.size(), ' '), kNow + 10},
      {"4,097 bytes",
       valid + std::string(4097 - valid.size(), ' '),
       {},
       "Update notification preferences are too large."},
      {"far future is cut to now + 86,400", deferral_text("1.2.3", kMax), kNow + 86'400},
      {"two days ahead is cut", deferral_text("1.2.3", kNow + 2 * 86'400), kNow + 86'400},
      {"schemaVersion 2", deferral_text("1.2.3", kNow, 2), {}},
      {"empty version", deferral_text("", kNow), {}},
      {"65-byte version", deferral_text("1.2.3-" + std::string(59, 'a'), kNow), {}},
      {"non-ASCII version", deferral_text("1.2.3-\xc5\xbc", kNow), {}},
      {"not a semantic version", deferral_text("1.2", kNow), {}},
      {"untilUnix 0", deferral_text("1.2.3", 0), {}},
      {"an extra key", R"({"schemaVersion":1,"version":"1.2.3","untilUnix":5,"x":1})", {}},
      {"a missing key", R"({"schemaVersion":1,"version":"1.2.3"})", {}},
      {"a repeated key",
       R"({"schemaVersion":1,"version":"1.2.3","untilUnix":5,"untilUnix":6})",
       {}},
      {"a fraction", R"({"schemaVersion":1.0,"version":"1.2.3","untilUnix":5})", {}},
      {"trailing text", valid + " x", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::write_file(path, row.text);
    // Reading is given kNow, so the clamp is measured from it.
    const auto read = read_update_popup_deferral(path, kNow);
    if (row.until) {
      ASSERT_TRUE(read.ok()) << read.error();
      // Every accepted row reads back as schema 1 and version 1.2.3.
      EXPECT_EQ(**read, (Deferral{1, "1.2.3", *row.until}));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), row.error);
    }
  }
  std::filesystem::remove(path);
  // A missing file is not an error: the read is ok, with no deferral.
  EXPECT_EQ(*read_update_popup_deferral(path, kNow), std::nullopt) << "absent: no deferral";
  // A directory at the path makes reading fail.
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_update_popup_deferral(path, kNow).error(),
            "Cannot read update notification preferences.");
}

TEST(UpdatePopupDeferral, WritingRows) {
  testkit::TempDir dir;
  // The nested directory does not exist yet; a successful write creates it.
  const auto path = dir.path() / "nested" / std::string(kDeferralFile);
  ASSERT_TRUE(write_update_popup_deferral(path, {1, "1.2.3", 1'700'086'400}).ok());
  // Written compact, with keys in the order schemaVersion, version, untilUnix.
  EXPECT_EQ(testkit::read_file(path),
            R"({"schemaVersion":1,"version":"1.2.3","untilUnix":1700086400})");

  // Each invalid deferral (schema 2, an empty, 65-byte or non-ASCII version, untilUnix 0) is
  // refused with the same message.
  for (const Deferral& bad : {Deferral{2, "1.2.3", 5}, Deferral{1, "", 5},
                              Deferral{1, "1.2.3-" + std::string(59, 'a'), 5},
                              Deferral{1, "1.2.3-\xc5\xbc", 5}, Deferral{1, "1.2.3", 0}}) {
    SCOPED_TRACE(bad.version);
    EXPECT_EQ(write_update_popup_deferral(path, bad).error(),
              "Invalid update notification preference.");
  }
  // A bare file name has no directory and is refused.
  EXPECT_EQ(write_update_popup_deferral(std::string(kDeferralFile), {1, "1.2.3", 5}).error(),
            "Invalid update notification directory.");

  {
    // A write that fails leaves the old file and no temporary file.
    testing::FileSizeLimit limit(16);
    EXPECT_EQ(write_update_popup_deferral(path, {1, "1.2.4", 9}).error(),
              "Cannot save update notification preferences.");
  }
  {
    // So does a flush that fails, which is a failure to persist.
    testing::FlushFault fault;
    EXPECT_EQ(write_update_popup_deferral(path, {1, "1.2.4", 9}).error(),
              "Cannot persist update notification preferences.");
  }
  // After both faults, the first file is intact and is the only entry in its directory.
  EXPECT_EQ(testkit::read_file(path),
            R"({"schemaVersion":1,"version":"1.2.3","untilUnix":1700086400})");
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename(), kDeferralFile);
}

TEST(UpdatePopupPage, OnlyThePopupPageOnTheLocalOrigin) {
  const std::string page = "velmora://localhost/update-notification.html";
  struct Row {
    std::string label;
    std::string url;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"update-notification", page, true},
      {"update-notification", "https://velmora.localhost/update-notification.html", true},
      {"main", page, false},
      {"update-notification", "velmora://localhost:1420/update-notification.html", false},
      {"update-notification", "velmora://user@localhost/update-notification.html", false},
      {"update-notification", "velmora://user:pw@localhost/update-notification.html", false},
      {"update-notification", page + "#x", false},
      {"update-notification", page + "#", false},
      {"update-notification", page + "?updater", false},
      {"update-notification", page + "?updater=", false},
      {"update-notification", page + "?updater=1", false},
      {"update-notification", page + "?", false},
      {"update-notification", "velmora://localhost/", false},
      {"update-notification", "velmora://localhost/index.html", false},
      {"update-notification", "velmora://localhost/x", false},
      {"update-notification", "velmora://localhost", false},
      {"update-notification", "velmora://elsewhere/update-notification.html", false},
      {"update-notification", "https://example.test/update-notification.html", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_update_popup_page(row.label, row.url), row.allowed) << row.label << " " << row.url;
}

}  // namespace
}  // namespace velmora::update_popup_model
