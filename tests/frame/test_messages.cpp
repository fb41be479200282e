// zmsgsav, report_status_and_end and the message catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "frame/messages.h"
#include "frame/return_codes.h"
#include "qum/catalogue.h"
#include "qum/format.h"
#include "support/test_host.h"

namespace {

class MessagesTest : public orv_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Test messages of known lengths in a group of their own.
    auto problems = rt().catalogue().load(
        "9001 1 TEXT - Twelve chars\n"
        "9001 2 TEXT - abcde\n"
        "9001 3 TEXT - twenty characters!!!\n",
        "test");
    ASSERT_TRUE(problems.empty());
  }
};

TEST_F(MessagesTest, WholeTextTakesLengthPlusOneFromThePool) {
  const char *t = zmsgsav(9001, 1, (char *)nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "Twelve chars");
  EXPECT_NE(host_procedure_instance(nullptr)->message_save_pool, nullptr);
}

TEST_F(MessagesTest, FieldIsBlankPaddedWithoutTerminator) {
  char buf[10];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(zmsgsav(9001, 2, buf, 8), buf);
  EXPECT_EQ(std::string(buf, 10), "abcde   xx");
  EXPECT_TRUE(log_text().empty());
}

TEST_F(MessagesTest, TooLongTextIsCutWithInternalErrorAndNote) {
  char buf[10];
  std::memset(buf, 'x', sizeof buf);
  zmsgsav(9001, 3, buf, 8);
  EXPECT_EQ(std::string(buf, 10), "twenty cxx");
  std::string log = log_text();
  EXPECT_NE(log.find("error in message file: group=9001 message=3 length=20; error detected by zmsgsav."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("message length exceeds maximum allowed length of 8."), std::string::npos) << log;
}

TEST_F(MessagesTest, TerminatedFieldOfLimitedLength) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  zmsgsav(9001, 2, buf, ~3);  // at most 3 characters and a NUL
  std::string log = log_text();
  EXPECT_STREQ(buf, "abc");
  EXPECT_NE(log.find("maximum allowed length of 3"), std::string::npos);
}

TEST_F(MessagesTest, MissingMessageGivesFallback) {
  EXPECT_STREQ(zmsgsav(9001, 99, (char *)nullptr, 0), "????");
  EXPECT_TRUE(log_text().empty());
}

TEST_F(MessagesTest, PoolLifecycleIsHarmlessInAnyOrder) {
  EXPECT_EQ(zmsgsav(0), nullptr);  // before the pool exists: nothing
  EXPECT_EQ(zmsgsav(0), nullptr);
  EXPECT_NE(zmsgsav(-1, -1), nullptr);
  zmsgsav(9001, 1, (char *)nullptr, 0);
  EXPECT_EQ(zmsgsav(0), nullptr);
  EXPECT_EQ(zmsgsav(0), nullptr);
  EXPECT_EQ(zmsgsav(-2), nullptr);
  EXPECT_EQ(host_procedure_instance(nullptr)->message_save_pool, nullptr);
  EXPECT_EQ(zmsgsav(-2), nullptr);
}

TEST_F(MessagesTest, OutOfMemoryGivesFallbackAndReport) {
  rt().fail_allocations_after(0);
  const char *t = zmsgsav(9001, 1, (char *)nullptr, 0);
  rt().fail_allocations_after(-1);
  EXPECT_STREQ(t, "????");
  EXPECT_NE(log_text().find("Out of memory in zmsgsav for group=9001 message=1 msglen=12"), std::string::npos);
}

TEST_F(MessagesTest, BenignStatusIsPrintedAndStepGoesOn) {
  report_status_and_end((uint32_t)HOST_STATUS(63, 53));
  EXPECT_TRUE(has_message(63, 53));
  EXPECT_FALSE(rt().task().ended);
  report_status_and_end((uint32_t)HOST_STATUS(63, 54));
  EXPECT_TRUE(rt().task().ended);
  EXPECT_EQ(rt().task().end_code, RC_STATUS_END);
}

TEST_F(MessagesTest, IssuedMessagesFollowTheirSignature) {
  ASSERT_TRUE(rt().catalogue().load("9001 10 WARNING tid Variable %1 has %2 levels; alpha %3.\n", "t").empty());
  host_issue_message(9001, 10, 4, "AGE xyz", 7, 0.05);
  EXPECT_EQ(log_text(), "WARNING: Variable AGE has 7 levels; alpha 0.05.\n");
  host_issue_message(9001, 11);
  EXPECT_NE(log_text().find("9001/11"), std::string::npos);  // no entry: group and number, no crash
}

// Numbers in messages read as the listing writes them: no C notation, a
// missing value as ".", an infinity by name; empty texts stay visible
// between quotes, control characters as \xHH.
TEST_F(MessagesTest, NumbersAndTextsInMessagesAreReadable) {
  ASSERT_TRUE(rt().catalogue().load("9001 12 NOTE d Value %1.\n9001 13 ERROR t The level \"%1\" is absent.\n", "t")
                  .empty());
  double missing_a;
  uint64_t bits = HOST_MISSING_BITS(MISSING_CODE_LETTER('A'));
  std::memcpy(&missing_a, &bits, 8);
  struct Case {
    double value;
    const char *text;
  } cases[] = {
      {1e38, "NOTE: Value 1E38.\n"},        {-2.5e-12, "NOTE: Value -2.5E-12.\n"},
      {0.1, "NOTE: Value 0.1.\n"},          {123456789, "NOTE: Value 123456789.\n"},
      {std::nan(""), "NOTE: Value ..\n"},  {-std::nan(""), "NOTE: Value ..\n"},
      {missing_a, "NOTE: Value .A.\n"},     {INFINITY, "NOTE: Value infinity.\n"},
      {-INFINITY, "NOTE: Value -infinity.\n"},
  };
  for (const Case &c : cases) {
    host_issue_message(9001, 12, c.value);
    EXPECT_EQ(log_text(), c.text);
  }
  host_issue_message(9001, 13, 0, "");
  EXPECT_EQ(log_text(), "ERROR: The level \"\" is absent.\n");
  host_issue_message(9001, 13, 3, "a\0b");
  EXPECT_EQ(log_text(), "ERROR: The level \"a\\x00b\" is absent.\n");
  EXPECT_EQ(qum::format_c("[%g|%6.2f|%-4g]", std::nan(""), -std::nan(""), missing_a), "[.|     .|.A  ]");
}

// A quoted argument of a message holds at most 256 bytes of its text, cut
// on a character's boundary, and the message says that it was cut; so does
// a text of the input named without quotes (a capital letter of the
// signature), and the quotes of a code's own text keep the rule as
// quote_text gives it.  Every text shows its control characters as \xHH.
TEST_F(MessagesTest, LongQuotedArgumentsAreCutAndSaidToBe) {
  ASSERT_TRUE(rt().catalogue().load("9001 14 ERROR ts The value \"%1\" of %2 is wrong.\n"
                                    "9001 15 NOTE s Read %1.\n"
                                    "9001 16 ERROR TS The variable %1 of %2 is wrong.\n",
                                    "t")
                  .empty());
  const std::string fits(256, 'v');
  host_issue_message(9001, 14, 256, fits.c_str(), "y");
  EXPECT_EQ(log_text(), "ERROR: The value \"" + fits + "\" of y is wrong.\n");
  const std::string big(100000000, '7');
  host_issue_message(9001, 14, (int32_t)big.size(), big.data(), "y");
  EXPECT_EQ(log_text(), "ERROR: The value \"" + big.substr(0, 256) + "...\" (cut: its first 256 of 100000000 bytes) of y "
                        "is wrong.\n");
  EXPECT_LT(messages().back().text.size(), 400u);
  // "é" (2 bytes) across byte 256: the cut comes before it.
  const std::string accents = std::string(255, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(qum::quote_text(accents), "\"" + std::string(255, 'a') + "...\" (cut: its first 255 of 267 bytes)");
  EXPECT_EQ(qum::quote_text(""), "\"\"");
  // A text that is not quoted is the message's own composition: not cut.
  const std::string reason(1000, 'r');
  host_issue_message(9001, 15, reason.c_str());
  EXPECT_EQ(log_text(), "NOTE: Read " + reason + ".\n");
  // Input named without quotes: cut as a quoted one; control characters shown, where cut or not.
  struct Case {
    std::string name, data_set, line;
  } cases[] = {
      {std::string(300, 'n'), "d", "ERROR: The variable " + std::string(256, 'n') +
                                       "... (cut: its first 256 of 300 bytes) of d is wrong.\n"},
      {std::string(256, 'n'), "d", "ERROR: The variable " + std::string(256, 'n') + " of d is wrong.\n"},
      {"a\nERROR: forged\tb", std::string("x\r\x7F", 3), "ERROR: The variable a\\x0AERROR: forged\\x09b of x\\x0D\\x7F is wrong.\n"},
      {std::string(255, 'n') + "\n" + std::string(10, 'n'), "d",
       "ERROR: The variable " + std::string(255, 'n') + "\\x0A... (cut: its first 256 of 266 bytes) of d is wrong.\n"},
  };
  for (const Case &c : cases) {
    host_issue_message(9001, 16, (int32_t)c.name.size(), c.name.data(), c.data_set.c_str());
    EXPECT_EQ(log_text(), c.line);
  }
  host_issue_message(9001, 15, "a\nb");
  EXPECT_EQ(log_text(), "NOTE: Read a\\x0Ab.\n");
  EXPECT_EQ(qum::quote_text("a\n\tb"), "\"a\\x0A\\x09b\"");
  EXPECT_EQ(qum::shown_text("a\n\tb"), "a\\x0A\\x09b");
}

TEST(Catalogue, BuiltInFilesAreWellFormedAndUnique) {
  qum::Catalogue c;
  EXPECT_TRUE(c.duplicates().empty()) << c.duplicates().front();
  auto problems = c.load(qum::kCatalogueData, "again");
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GT(c.size(), 10u);
}

}  // namespace
