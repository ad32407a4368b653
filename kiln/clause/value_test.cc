/*
 * Pins the exact texts that ToString and ToStringKey give for each kind of value, using a small
 * Valuer to cover conversion.
 */
#include "kiln/clause/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kiln {
namespace {

class TextValuer : public Valuer {
 public:
  explicit TextValuer(std::string text) : text_(std::move(text)) {}
  std::string TypeName() const override { return "clause.TextValuer"; }
  std::pair<kiln::Value, Error> Value() const override { return {text_, {}}; }

 private:
  std::string text_;
};

TEST(ToString, IntegersOnly) {
  EXPECT_EQ(ToString(Value(-42)), "-42");
  EXPECT_EQ(ToString(Value(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(ToString(Value("7")), "");
  EXPECT_EQ(ToString(Value(1.5)), "");
  EXPECT_EQ(ToString(Value()), "");
}

// Unsigned zero stays "0" while signed zero, false and NULL all give "nil". The empty string adds
// nothing between its separators, hence the double underscore before 2.5.
TEST(ToStringKey, JoinsKeyTexts) {
  const Values values = {
      Value("a"),  Value(Bytes{'b', 'c'}), Value(std::uint64_t{0}), Value(0), Value(5), Value(),
      Value(false), Value(TextValuer("v")), Value(""),               Value(2.5),
  };
  EXPECT_EQ(ToStringKey(values), "a_bc_0_nil_5_nil_nil_v__2.5");
  EXPECT_EQ(ToStringKey({}), "");
}

}  // namespace
}  // namespace kiln
