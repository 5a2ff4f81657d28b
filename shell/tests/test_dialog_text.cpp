#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assets/dialog_text.hpp"

namespace corvane {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

struct DialogCase {
  const char* what;
  std::string message;
  std::size_t limit;
  std::string shown;
};

TEST(DialogText, CutsByCharactersNeverInsideASequence) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<DialogCase> cases = {
      {"short text unchanged", "hello", 5, "hello"},
      {"one over the limit", "hello!", 5, "hello" + kEllipsis},
      {"empty", "", 5, ""},
      {"two-byte characters count once", e_acute + e_acute + e_acute, 2, e_acute + e_acute + kEllipsis},
      {"exactly the limit in four-byte characters", emoji + emoji, 2, emoji + emoji},
      {"mixed widths", "a" + euro + emoji + "b", 3, "a" + euro + emoji + kEllipsis},
      {"invalid bytes become one replacement each",
       "a\xFF\xFE"
       "b",
       3, "a\xEF\xBF\xBD\xEF\xBF\xBD" + kEllipsis},
      {"a sequence cut at the end of the text", "ab\xE2\x82", 5, "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_text(c.message, c.limit), c.shown) << c.what;
}

TEST(DialogText, AHugeAlertShowsTheLimitAndAnEllipsis) {
  for (const std::string& unit : {std::string("x"), std::string("\xF0\x9F\x98\x80")}) {
    const std::string at_limit = [&] {
      std::string text;
      for (std::size_t i = 0; i < kDialogTextLimit; ++i) text += unit;
      return text;
    }();
    EXPECT_EQ(dialog_text(at_limit), at_limit);
    EXPECT_EQ(dialog_text(at_limit + unit), at_limit + kEllipsis);
    std::string huge;
    huge.reserve(unit.size() * 16'000'000);
    for (int i = 0; i < 16'000'000; ++i) huge += unit;
    EXPECT_EQ(dialog_text(huge), at_limit + kEllipsis);
  }
}

}  // namespace
}  // namespace corvane
