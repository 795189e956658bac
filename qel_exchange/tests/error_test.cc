/*
 * Checks the texts, numeric discriminants and comparisons that ExchangeError gives its callers. A
 * table pairs sample errors with the display text, the debug text and the number each must give,
 * and one loop runs them all. Two more tests fix how schedule errors are told apart, by their
 * whole text down to a trailing space, and that errors of another kind do not pass for them.
 */
#include <gtest/gtest.h>

#include "qel_exchange/error.h"

namespace {

using qel_exchange::ExchangeError;

TEST(ExchangeError, DisplayAndDebugTexts) {
  struct Case {
    ExchangeError error;
    std::uint16_t discriminant;
    const char* display;
    const char* debug;
  };
  // The same payload can print in two bases: display gives an address in hex and debug gives it in
  // decimal, so 0x4C000 appears as 0x4c000 and as 311296. The quoted sample shows that only debug
  // escapes: quote, backslash and newline each get a backslash there, while display passes them
  // through raw.
  const Case cases[] = {
      {ExchangeError::ValidationBudgetExceeded{}, 0,
       "exchange incremental-encoding work budget exhausted", "ValidationBudgetExceeded"},
      {ExchangeError::Tile{1472}, 1, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::Tile{65535}, 1, "logical tile 65535 is out of range", "Tile(65535)"},
      {ExchangeError::DuplicateTile{}, 2, "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count{0}, 3, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::Count{4149}, 3, "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::ReceiverSet{}, 4, "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::Schedule{"sender delay"}, 5,
       "exchange schedule is not encodable: sender delay", "Schedule(\"sender delay\")"},
      {ExchangeError::Schedule{"paired receive coincident controls"}, 5,
       "exchange schedule is not encodable: paired receive coincident controls",
       "Schedule(\"paired receive coincident controls\")"},
      {ExchangeError::Schedule{"a \"q\" \\ b\n"}, 5,
       "exchange schedule is not encodable: a \"q\" \\ b\n", "Schedule(\"a \\\"q\\\" \\\\ b\\n\")"},
      {ExchangeError::PlanOffsetRange{5, 4}, 6,
       "exchange event offset 5 cycles from the phase-entry sync exceeds the encodable maximum of "
       "4 cycles",
       "PlanOffsetRange { cycles: 5, maximum: 4 }"},
      {ExchangeError::Address{0x4C000}, 7, "tile address 0x4c000 is not encodable",
       "Address(311296)"},
      {ExchangeError::Address{2}, 7, "tile address 0x2 is not encodable", "Address(2)"},
      {ExchangeError::HostPacket{}, 8, "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
    EXPECT_EQ(c.error.discriminant(), c.discriminant) << c.debug;
  }
}

TEST(ExchangeError, ScheduleTextsCompareByContent) {
  // A std::string has its own buffer, so a match with an error built from a literal can come only
  // from comparing characters, not pointers.
  const std::string text = "SENDPICP instruction alignment";
  const ExchangeError e = ExchangeError::Schedule{"SENDPICP instruction alignment"};
  EXPECT_TRUE(e.is_schedule(text));
  EXPECT_FALSE(e.is_schedule("sender delay"));
  EXPECT_FALSE(ExchangeError(ExchangeError::Tile{3}).is_schedule(text));
  EXPECT_EQ(e, qel_exchange::schedule_error("SENDPICP instruction alignment"));
  EXPECT_NE(ExchangeError(ExchangeError::Tile{3}), ExchangeError(ExchangeError::Tile{4}));
}

TEST(ExchangeError, OnlyTheAlignmentScheduleTextIsTheAlignmentFailure) {
  struct Case {
    ExchangeError error;
    bool alignment;
  };
  const std::string text = "SENDPICP instruction alignment";
  // A prefix match would accept the text with the trailing space, and a check of the error kind
  // alone would accept the operand text.
  const Case cases[] = {
      {ExchangeError::Schedule{text}, true},
      {ExchangeError::Schedule{"SENDPICP operand"}, false},
      {ExchangeError::Schedule{"SENDPICP instruction alignment "}, false},
      {ExchangeError::ValidationBudgetExceeded{}, false},
      {ExchangeError::Tile{3}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.is_alignment_failure(), c.alignment) << c.error;
}

}  // namespace
