#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/result.hpp"

namespace corvane {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

struct Fault {
  int status;
  std::string message;
};

TEST(ResultType, HoldsEitherTheValueOrTheError) {
  const auto seven = parse_digit('7');
  ASSERT_TRUE(seven);
  EXPECT_TRUE(seven.has_value());
  EXPECT_EQ(*seven, 7);
  EXPECT_EQ(seven.value(), 7);
  EXPECT_EQ(seven.value_or(-1), 7);

  const auto letter = parse_digit('x');
  ASSERT_FALSE(letter);
  EXPECT_EQ(letter.error(), "not a digit: x");
  EXPECT_EQ(letter.value_or(-1), -1);
  EXPECT_THROW((void)letter.value(), BadResultAccess);

  // A value and an error of the same type stay apart.
  const Result<std::string> text = std::string("value");
  const Result<std::string> refusal = unexpected("error");
  EXPECT_EQ(*text, "value");
  EXPECT_EQ(refusal.error(), "error");
  EXPECT_EQ(refusal.value_or("fallback"), "fallback");

  const Result<std::string, Fault> faulty = unexpected(Fault{414, "too long"});
  EXPECT_EQ(faulty.error().status, 414);
  const Result<Fault, int> fault = Fault{200, "fine"};
  EXPECT_EQ(fault->message, "fine");
}

TEST(ResultType, MovesOutMoveOnlyValuesAndHasAVoidForm) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);

  const Result<void> done;
  EXPECT_TRUE(done);
  EXPECT_NO_THROW(done.value());
  const Result<void> refused = unexpected("Command x|y not allowed by ACL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command x|y not allowed by ACL");
  EXPECT_THROW(refused.value(), BadResultAccess);
}

}  // namespace
}  // namespace corvane
