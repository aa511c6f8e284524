/*
 * Tries is_document_window on labels at its limits: signs, leading zeros, the largest 64-bit
 * number and stray characters.
 */
#include "src/windows/window_label.hpp"

#include <gtest/gtest.h>

namespace window_label {
namespace {

TEST(WindowLabel, DocumentWindowTest) {
  // 18446744073709551615 is the largest accepted value and one more is refused. The same value
  // behind a long run of zeros passes, because leading zeros leave the running value at 0.
  const std::pair<const char*, bool> cases[] = {
      {"main", true},
      {"document-1", true},
      {"document-0", true},
      {"document-+7", true},
      {"document-0007", true},
      {"document-18446744073709551615", true},
      {"document-18446744073709551616", false},
      {"document-000000000000000000000018446744073709551615", true},
      {"document-", false},
      {"document-+", false},
      {"document--1", false},
      {"document-++1", false},
      {"document-1a", false},
      {"document- 1", false},
      {"document-\xd9\xa1", false},  // a non-ASCII digit
      {"Main", false},
      {"main1", false},
      {"mai", false},
      {"document-42a", false},
      {"main ", false},
      {"presentation-audience", false},
      {"", false},
  };
  for (const auto& [label, want] : cases) {
    EXPECT_EQ(is_document_window(label), want) << label;
  }
}

}  // namespace
}  // namespace window_label
