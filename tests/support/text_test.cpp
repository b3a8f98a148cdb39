/*
 * Checks BiText, a Polish and English pair where pick(true) yields the English text, and Result
 * and Status, which hold either a value or a failure made by fail().
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmora {
namespace {

constexpr BiText kSaved{"Zapisano.", "Saved."};

Result<int> parse_digit(char c) {
  // pick(true) chooses the English text, which error() returns below.
  if (c < '0' || c > '9') return fail(BiText{"Nie cyfra.", "Not a digit."}.pick(true));
  return c - '0';
}

TEST(Text, BiTextPicksLanguage) {
  EXPECT_EQ(kSaved.pick(false), "Zapisano.");
  EXPECT_EQ(kSaved.pick(true), "Saved.");
  EXPECT_EQ(kSaved, (BiText{"Zapisano.", "Saved."}));
}

TEST(Text, ResultHoldsValueOrFailure) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a digit.");

  Result<std::unique_ptr<int>> owned(std::make_unique<int>(3));
  // value() on an rvalue Result moves out a move-only value.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);

  Status done;
  EXPECT_TRUE(done.ok());
  Status refused = fail("Nie można.");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.failure(), Failure{"Nie można."});
}

}  // namespace
}  // namespace velmora
