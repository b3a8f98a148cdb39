/*
 * Pins the behaviour of the JSON helpers through table-driven cases: the two writers' escaping and
 * key order, the strict parsers' refusal of duplicate keys, trailing bytes and deep nesting,
 * kind-aware equality, and the typed readers and member lookups. Each row carries a name or its
 * input text, streamed into the failure message so a failing row names itself. The strict parsers
 * return a variant whose index 0 holds the value and index 1 a ParseError. Every parsing case goes
 * through both the plain and the ordered parser, so the two must agree.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::json {
namespace {

TEST(Json, WriteSortedEscapesAndOrdersKeys) {
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  // Key order is plain byte order at every depth, while arrays keep their own order. In the keys
  // row "" sorts first, "B" (0x42) comes before "a" (0x61), and "é", whose first byte is above
  // 0x7F, comes after "z".
  const std::vector<Case> cases = {
      {"short escapes", "\" \\ \b \f \n \r \t", R"("\" \\ \b \f \n \r \t")"},
      {"other C0 as lower-case \\u00XX", std::string("\x00\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"DEL, slash and non-ASCII as is", "\x7f/ł\u2028€", "\"\x7f/ł\u2028€\""},
      {"invalid UTF-8 replaced",
       "a\xff"
       "b\xc5",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"keys in byte order", Json{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"z", 5}, {"", 6}},
       R"({"":6,"B":3,"a":2,"b":1,"z":5,"é":4})"},
      {"nested objects sorted, arrays kept",
       Json{{"z", Json::array({Json{{"y", 1}, {"x", 2}}, 3, 1})},
            {"a", Json{{"d", nullptr}, {"c", true}}}},
       R"({"a":{"c":true,"d":null},"z":[{"x":2,"y":1},3,1]})"},
      {"numbers keep their kind", Json::array({1, 1u, -1, 1.0, 1.5, 0.1}), "[1,1,-1,1.0,1.5,0.1]"},
      {"escaped key", Json{{"a\nb", "x"}}, R"({"a\nb":"x"})"},
  };
  for (const auto& c : cases) {
    // The row name goes into the failure output, since one loop checks every row.
    EXPECT_EQ(write_sorted(c.value), c.expected) << c.name;
  }
}

TEST(Json, WriteOrderedKeepsDeclaredOrderWithSameEscaping) {
  OrderedJson v = OrderedJson::object();
  v["zeta"] = "\x01/ś";
  v["alpha"] = OrderedJson::object();
  v["alpha"]["y"] = 1;
  v["alpha"]["x"] = "\xff";
  v["mid"] = OrderedJson::array({2, 1});
  EXPECT_EQ(write_ordered(v),
            "{\"zeta\":\"\\u0001/ś\",\"alpha\":{\"y\":1,\"x\":\"\xEF\xBF\xBD\"},\"mid\":[2,1]}");
  // The pretty form indents two spaces per level, puts a space after each colon, and gives each
  // array element its own line.
  EXPECT_EQ(
      write_ordered_pretty(v),
      "{\n  \"zeta\": \"\\u0001/ś\",\n  \"alpha\": {\n    \"y\": 1,\n    \"x\": \"\xEF\xBF\xBD\"\n"
      "  },\n  \"mid\": [\n    2,\n    1\n  ]\n}");
}

TEST(Json, ParseStrictRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
    bool duplicate;
    const char* key;  // expected in the message when duplicate
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", true, false, nullptr},
      {R"({"a":{"a":1},"b":{"a":2}})", true, false, nullptr},  // same key, different objects
      {R"([{"x":1},{"x":2}])", true, false, nullptr},
      {R"({"a":1,"a":2})", false, true, "a"},
      {R"({"a":1,"a":1})", false, true, "a"},
      {R"({"":1,"":null})", false, true, ""},
      {R"({"a":1,"\u0061":2})", false, true, "a"},  // equal after unescaping
      {R"({"o":{"k":[{"deep":1,"deep":2}]}})", false, true, "deep"},
      {R"([1,{"x":1,"y":{"z":1},"x":3}])", false, true, "x"},
      {R"({"a":1)", false, false, nullptr},
      {R"({"a":1} x)", false, false, nullptr},
      {"\"\xff\"", false, false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    auto ro = parse_strict_ordered(c.text);
    // ASSERT ends the test on a mismatch, so the std::get calls below never reach the wrong
    // alternative.
    ASSERT_EQ(r.index() == 0, c.ok) << c.text;
    ASSERT_EQ(ro.index() == 0, c.ok) << c.text;
    if (c.ok) {
      // Accepted text must give the same value as the non-strict parser, so strictness only
      // refuses and never changes a result.
      EXPECT_EQ(std::get<0>(r), Json::parse(c.text)) << c.text;
      EXPECT_EQ(write_ordered(std::get<0>(ro)), write_ordered(OrderedJson::parse(c.text)))
          << c.text;
      continue;
    }
    // Both parsers must report the same kind of failure and a non-empty message.
    for (const ParseError& e : {std::get<1>(r), std::get<1>(ro)}) {
      EXPECT_EQ(e.duplicate_key, c.duplicate) << c.text;
      EXPECT_FALSE(e.message.empty()) << c.text;
      if (c.duplicate) {
        EXPECT_EQ(e.message, std::string("duplicate key `") + c.key + "`") << c.text;
      }
    }
  }
}

// Only JSON white space may follow the value; nlohmann would stop at a NUL
// byte and take what came before it as the whole text.
TEST(Json, ParseStrictRefusesAnyByteAfterTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
    std::string message;  // expected when refused for a NUL byte
  };
  const std::vector<Case> cases = {
      {"{\"a\":1} \t\r\n"s, true, ""},
      {"{\"a\":1}\0{\"a\":2}"s, false, "parse error at line 1, column 8: unexpected NUL byte"},
      {"{\"a\":1}\0"s, false, "parse error at line 1, column 8: unexpected NUL byte"},
      {"{\"a\":1}\n \0"s, false, "parse error at line 2, column 2: unexpected NUL byte"},
      {"[\"a\0b\"]"s, false, "parse error at line 1, column 4: unexpected NUL byte"},
      {"{\"a\":1}{\"a\":2}"s, false, ""},
      {"{\"a\":1}\x01"s, false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    auto ro = parse_strict_ordered(c.text);
    ASSERT_EQ(r.index() == 0, c.ok) << c.text;
    ASSERT_EQ(ro.index() == 0, c.ok) << c.text;
    // Rows with an empty message are checked only for refusal, not for wording.
    if (c.ok || c.message.empty()) continue;
    EXPECT_EQ(std::get<1>(r).message, c.message);
    EXPECT_EQ(std::get<1>(ro).message, c.message);
  }
}

TEST(Json, ParseStrictOrderedKeepsOrderAndParsesNesting) {
  // Key order survives at every depth (b, a, n and then d, c), and 1.5 and -2 are written back as
  // they were read.
  auto r = parse_strict_ordered(R"({"b":[1,{"d":1.5,"c":-2}],"a":"ł","n":null})");
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(write_ordered(std::get<0>(r)), R"({"b":[1,{"d":1.5,"c":-2}],"a":"ł","n":null})");
}

TEST(Json, ParseStrictLimitsNesting) {
  // nested(3) gives "[[[]]]": depth counts open brackets.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels is accepted and 129 is not, so the limit sits exactly between them.
  EXPECT_EQ(parse_strict(nested(128)).index(), 0u);
  auto deep = parse_strict(nested(129));
  ASSERT_EQ(deep.index(), 1u);
  EXPECT_FALSE(std::get<1>(deep).duplicate_key);
  // Far too deep must fail cleanly, not overflow the stack.
  EXPECT_EQ(parse_strict(nested(200000)).index(), 1u);
  EXPECT_EQ(parse_strict_ordered(nested(200000)).index(), 1u);
}

// strict_equal keeps integer and floating kinds apart even when they are numerically equal. Signed
// and unsigned integers compare by value: 1 equals 1u, but -1 does not equal UINT64_MAX. The rule
// holds inside arrays and objects.
TEST(Json, StrictEqual) {
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"1 vs 1.0", 1, 1.0, false},
      {"1u vs 1.0", 1u, 1.0, false},
      {"1 vs 1u", 1, 1u, true},
      {"0 vs 0u", 0, 0u, true},
      {"-1 vs max u64", -1, UINT64_MAX, false},
      {"1.0 vs 1.0", 1.0, 1.0, true},
      {"2 vs 1u", 2, 1u, false},
      {"string vs number", "1", 1, false},
      {"null vs false", nullptr, false, false},
      {"nested 1 vs 1.0", Json{{"a", Json::array({1})}}, Json{{"a", Json::array({1.0})}}, false},
      {"nested 1 vs 1u", Json{{"a", Json::array({1})}}, Json{{"a", Json::array({1u})}}, true},
      {"array order matters", Json::array({1, 2}), Json::array({2, 1}), false},
      {"extra key", Json{{"a", 1}}, Json{{"a", 1}, {"b", 1}}, false},
      {"different key", Json{{"a", 1}}, Json{{"b", 1}}, false},
      {"empty object vs array", Json::object(), Json::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict_equal(c.a, c.b), c.equal) << c.name;
    // Each pair is checked both ways, so the relation must be symmetric.
    EXPECT_EQ(strict_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
  // Parsed text keeps the kinds apart too; key order does not matter.
  EXPECT_FALSE(strict_equal(Json::parse(R"({"a":[1]})"), Json::parse(R"({"a":[1.0]})")));
  // For OrderedJson, key order is ignored while the number kind still counts.
  EXPECT_TRUE(strict_equal(OrderedJson::parse(R"({"a":1,"b":[2]})"),
                           OrderedJson::parse(R"({"b":[2],"a":1})")));
  EXPECT_FALSE(strict_equal(OrderedJson::parse(R"({"a":1,"b":2})"),
                            OrderedJson::parse(R"({"b":2,"a":1.0})")));
}

TEST(Json, TypedReaders) {
  const Json args = Json::parse(R"({
    "zero": 0, "big": 18446744073709551615, "neg": -1, "frac": 1.5, "exp": 1e3,
    "text": "3", "null": null, "flag": true, "over": 18446744073709551616,
    "i64max": 9223372036854775807, "i64over": 9223372036854775808, "min": -9223372036854775808
  })");
  struct Case {
    const char* key;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // as_u64 takes only integers from 0 to UINT64_MAX, and as_i64 only integers in int64 range.
  // Floats, even whole ones like 1e3, strings, null and booleans give nullopt for both. "i64over"
  // is one past INT64_MAX, so only as_u64 takes it. "over" is one past UINT64_MAX, so neither
  // does.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"zero", 0u, 0},
      {"big", UINT64_MAX, std::nullopt},
      {"neg", std::nullopt, -1},
      {"frac", std::nullopt, std::nullopt},
      {"exp", std::nullopt, std::nullopt},
      {"text", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"flag", std::nullopt, std::nullopt},
      {"over", std::nullopt, std::nullopt},
      {"i64max", 9223372036854775807u, INT64_MAX},
      {"i64over", 9223372036854775808u, std::nullopt},
      {"min", std::nullopt, INT64_MIN},
  };
  for (const auto& c : cases) {
    const Json* m = member(args, c.key);
    EXPECT_EQ(m == nullptr, std::string(c.key) == "missing");
    // A missing member becomes a default Json, which both readers must refuse like any non-number.
    const Json v = m ? *m : Json();
    EXPECT_EQ(as_u64(v), c.u64) << c.key;
    EXPECT_EQ(as_i64(v), c.i64) << c.key;
  }
  EXPECT_EQ(as_bool(args["flag"]), true);
  // No coercion: as_bool refuses 0 and as_string refuses a number.
  EXPECT_EQ(as_bool(args["zero"]), std::nullopt);
  EXPECT_EQ(as_string(args["text"]), "3");
  EXPECT_EQ(as_string(args["zero"]), std::nullopt);
}

// member returns null for a missing key and for any non-object, but finds a member whose value is
// null. optional_member also treats a null value as absent.
TEST(Json, MemberAndOptionalMember) {
  const Json obj = Json::parse(R"({"a":1,"n":null})");
  EXPECT_NE(member(obj, "a"), nullptr);
  EXPECT_NE(member(obj, "n"), nullptr);
  EXPECT_EQ(member(obj, "x"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(member(Json("a"), "a"), nullptr);
  EXPECT_NE(optional_member(obj, "a"), nullptr);
  EXPECT_EQ(optional_member(obj, "n"), nullptr);
  EXPECT_EQ(optional_member(obj, "x"), nullptr);
}

}  // namespace
}  // namespace velmora::json
