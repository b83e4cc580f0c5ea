/*
 * Checks the message, code and cause rules of Status, then the two states of Result. A test-only
 * domain supplies the codes.
 */
#include "engine/errors/status.h"

#include <gtest/gtest.h>

#include "engine/errors/format.h"
#include "engine/errors/result.h"

namespace trovix::errors {
namespace {

constexpr ErrorDomain kTestDomain{"test"};
enum class TestCode { kFirst = 1, kSecond = 2 };
// Status::Is finds this overload by argument-dependent lookup, so it has to sit in the enum's own
// namespace.
Coded ToCoded(TestCode c) { return {&kTestDomain, static_cast<int>(c)}; }

TEST(StatusTest, SuccessIsEmpty) {
  Status s;
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.message(), "");
  EXPECT_TRUE(s.cause().ok());
  EXPECT_TRUE(Wrap(Status(), "prefix: ").ok());
}

TEST(StatusTest, WrapKeepsCauseAndCode) {
  Status inner = WithCode(kTestDomain, 2, "index is closed");
  Status outer = Wrap(Wrap(inner, "search: "), "Request error ");
  EXPECT_EQ(outer.message(), "Request error search: index is closed");
  EXPECT_TRUE(outer.Is(TestCode::kSecond));
  EXPECT_FALSE(outer.Is(TestCode::kFirst));
  // Equality compares the shared record, not the text: two Wrap calls are undone by two cause()
  // calls, which reach the very record of inner.
  EXPECT_EQ(outer.cause().cause(), inner);
  // Is() searches the chain and finds 2, while code() reads just the outermost record, which Wrap
  // leaves at 0.
  EXPECT_EQ(outer.code(), 0);
}

TEST(StatusTest, ErrorfAndFormatting) {
  Status s =
      Errorf("bad key {} of {}", HexSpaced(std::string_view("\x01\xff", 2)),
             FormatList(std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.message(), "bad key 01 ff of [1 2 3]");
  EXPECT_EQ(HexSpaced(std::string_view()), "");
  EXPECT_EQ(fmt::format("{}", s), s.message());
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.status().ok());
  Result<std::string> bad = New("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "nope");
}

}  // namespace
}  // namespace trovix::errors
