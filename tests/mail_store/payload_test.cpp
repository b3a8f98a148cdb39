/*
 * Checks how scan_payload sorts stored texts into canonical, rewritable, not JSON and not UTF-8,
 * how it picks out the top-level date and time, and how parse_payload treats repeated keys and
 * errors. A fixed table pins each verdict to an example. A randomized test ties the verdict to
 * json::write_sorted: any text the writer gives must scan as JSON, and a text scanned as canonical
 * must parse and write back to the very same bytes. The case that such a shortcut would get wrong,
 * a writer text scanned as anything else, is allowed only when the text holds a fraction or
 * exponent.
 */
#include <gtest/gtest.h>

#include <random>

#include "mail_store/payload.hpp"
#include "support/json.hpp"

namespace velmora::mail_store {
namespace {

using json::Json;
using Verdict = PayloadScan::Verdict;

// One table row: an input text and the verdict scan_payload must give it.
struct Case {
  std::string text;
  Verdict verdict;
};

TEST(ScanPayload, TellsCanonicalTextsFromOthers) {
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})", Verdict::canonical},
      {R"([])", Verdict::canonical},
      {R"({})", Verdict::canonical},
      {R"("plain")", Verdict::canonical},
      {R"({"q":"say \"hi\"\\ \b\f\n\r\t \u001f \u0000","z":"ł€😀"})", Verdict::canonical},
      {"{\"del\":\"\x7f\"}", Verdict::canonical},
      {R"({"n":-9223372036854775808,"u":18446744073709551615})", Verdict::canonical},
      {R"({"A":1,"B":2,"a":3})", Verdict::canonical},  // byte order: upper case first
      // Escaped keys are ordered by their unescaped bytes.
      {R"({"\"":1,"#":2})", Verdict::canonical},
      {R"({"a\n":1,"a":2})", Verdict::rewritable},
      // Valid JSON, but not as the writer writes it.
      {R"({"a": 1})", Verdict::rewritable},
      {" {}", Verdict::rewritable},
      {"{}\n", Verdict::rewritable},
      {R"({"b":1,"a":2})", Verdict::rewritable},
      {R"({"a":1,"a":2})", Verdict::rewritable},
      {R"({"x":{"b":1,"a":2}})", Verdict::rewritable},
      {R"({"a":1.5})", Verdict::rewritable},
      {R"({"a":1e3})", Verdict::rewritable},
      {R"({"a":-0})", Verdict::rewritable},
      {R"({"a":18446744073709551616})", Verdict::rewritable},
      {R"({"a":-9223372036854775809})", Verdict::rewritable},
      {R"({"a":"\/"})", Verdict::rewritable},
      {R"({"a":"\u0041"})", Verdict::rewritable},
      {R"({"a":"\u001F"})", Verdict::rewritable},
      {R"({"a":"\u0009"})", Verdict::rewritable},
      {R"({"a":"\ud83d\ude00"})", Verdict::rewritable},
      {R"({"\u0061":1})", Verdict::rewritable},
      // Not JSON.
      {"", Verdict::not_json},
      {"{", Verdict::not_json},
      {R"({"a":1,})", Verdict::not_json},
      {R"({"a" 1})", Verdict::not_json},
      {R"([1 2])", Verdict::not_json},
      {R"({"a":01})", Verdict::not_json},
      {R"({"a":1.})", Verdict::not_json},
      {R"({"a":tru})", Verdict::not_json},
      {R"({} {})", Verdict::not_json},
      {"{\"a\":\"tab\tinside\"}", Verdict::not_json},
      {R"({"a":"\ud800"})", Verdict::not_json},
      {R"({"a":"\udc00"})", Verdict::not_json},
      {R"({"a":"\x"})", Verdict::not_json},
      {std::string(129, '[') + std::string(129, ']'), Verdict::not_json},
      // Not UTF-8 at all.
      {"{\"a\":\"\xff\"}", Verdict::not_utf8},
      {"{\"a\":\"\xc0\xaf\"}", Verdict::not_utf8},
      {"{\"a\":\"\xed\xa0\x80\"}", Verdict::not_utf8},
      {"{\"a\":1}\xff", Verdict::not_utf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_payload(c.text).verdict, c.verdict) << c.text;
  }
  // Depth 128 scans as canonical while depth 129 in the table is not JSON, so the nesting limit
  // sits exactly between them.
  EXPECT_EQ(scan_payload(std::string(128, '[') + std::string(128, ']')).verdict,
            Verdict::canonical);
}

// Only members of the top-level object count, never those in nested objects or arrays, and each
// value comes back as its raw JSON text, quotes included.
TEST(ScanPayload, PicksTheTopLevelDateAndTime) {
  auto scan = scan_payload(
      R"({"a":{"date":"inner","time":"x"},"date":"2024-05-01","list":[{"time":"no"}],"time":"09:30"})");
  ASSERT_EQ(scan.verdict, Verdict::canonical);
  EXPECT_EQ(scan.date, R"("2024-05-01")");
  EXPECT_EQ(scan.time, R"("09:30")");

  // A value of another kind comes back whole, as its text.
  auto nested = scan_payload(R"({"date":{"y":[1,{}]},"time":[]})");
  EXPECT_EQ(nested.date, R"({"y":[1,{}]})");
  EXPECT_EQ(nested.time, "[]");

  // A top-level array has no members, so both come back as empty strings.
  auto absent = scan_payload(R"([{"date":"x"}])");
  EXPECT_TRUE(absent.date.empty());
  EXPECT_TRUE(absent.time.empty());
}

// A canonical text is exactly what the writer gives for its own value, so it
// can be handed on without being parsed and written again.
TEST(ScanPayload, CanonicalMeansWrittenByTheWriter) {
  // A fixed seed makes the 2000 rounds, and so any failure, repeat exactly.
  std::mt19937 rng(20240501);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> strings = {"",   "a",    "B", "date", "ł",    "\x01",   "\"",
                                            "\\", "\n\t", "/", "😀",    "\x7f", "Zażółć", "a b"};
  // Builds a random value. Past depth 3 only cases 0 to 5, the scalars, can be picked, so the
  // nesting stops and the recursion ends.
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        // rng() gives 0 to 2^32-1, so this spans -2^31 to 2^31-1.
        return static_cast<std::int64_t>(rng()) - (1LL << 31);
      case 3:
        // Values near the top of uint64, which lie beyond the int64 range.
        return std::numeric_limits<std::uint64_t>::max() - rng();
      case 4:
        return strings[pick(static_cast<int>(strings.size()))];
      case 5:
        // Halves from 0 to 49.5, so whole-valued doubles such as 0.0 also occur, or the very large
        // 1e300.
        return pick(2) == 0 ? 0.5 * pick(100) : 1e300;
      case 6: {
        Json a = Json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int i = pick(5); i > 0; --i) {
          // A digit suffix of 0 to 2 multiplies the keys, and a repeated key overwrites, so
          // objects are built without duplicates.
          o[strings[pick(static_cast<int>(strings.size()))] + std::to_string(pick(3))] =
              make(depth + 1);
        }
        return o;
      }
    }
  };
  int canonical = 0;
  for (int round = 0; round < 2000; ++round) {
    Json value = make(0);
    std::string text = json::write_sorted(value);
    PayloadScan scan = scan_payload(text);
    ASSERT_NE(scan.verdict, Verdict::not_json) << text;
    if (scan.verdict == Verdict::canonical) {
      ++canonical;
      EXPECT_EQ(json::write_sorted(Json::parse(text)), text);
    } else {
      // Only floating-point numbers make the writer's own text non-canonical.
      if (text.find_first_of(".e") == std::string::npos) {
        ADD_FAILURE() << text;
        break;
      }
    }
    // Any blank between tokens makes it rewritable, never invalid.
    std::string spaced = value.dump(1);
    EXPECT_NE(scan_payload(spaced).verdict, Verdict::not_json) << spaced;
  }
  // Requiring over 500 canonical results out of 2000 keeps the byte-for-byte check above from
  // passing on almost no cases.
  EXPECT_GT(canonical, 500);
}

// Unlike the scan, which only marks a repeated key as rewritable, parsing keeps the last value.
// Errors are reported as the same not_json and not_utf8 classes.
TEST(ParsePayload, KeepsTheLastOfRepeatedKeys) {
  auto parsed = parse_payload(R"({"a":1,"a":2})");
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  EXPECT_EQ(std::get<Json>(parsed), (Json{{"a", 2}}));
  EXPECT_EQ(std::get<PayloadError>(parse_payload("{")), PayloadError::not_json);
  EXPECT_EQ(std::get<PayloadError>(parse_payload("\"\xff\"")), PayloadError::not_utf8);
}

}  // namespace
}  // namespace velmora::mail_store
