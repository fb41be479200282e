// Settings read from the process environment through the kernel's
// name/value store: the message threshold and severity, the note and error
// budgets, the method setting, the decimal text rule.
#include "qum/catalogue.h"
#include "rng_fixture.h"

using namespace rng_test;

namespace {

// These tests set environment variables and watch which messages get through. Counters and
// keywords already read live on in the name/value store, so clean() must run before a test starts
// again from fresh settings.
class Settings : public RngTest {
 protected:
  // Sends one message at each level 1 to 4; returns the levels that were
  // written, as a string of digits.
  std::string shown_levels() {
    std::string shown;
    for (int level = 1; level <= 4; ++level) {
      int before = count_messages(44);
      // The same message, number 44, goes out at each level, so only the level decides whether the
      // count rises.
      rng_message(level, RNG_MSG_STATE_SIZE_INFO, "TEST", (long long)level);
      if (count_messages(44) > before) shown += (char)('0' + level);
    }
    return shown;
  }
};

// The keyword names the lowest level still written: WARN shows 3 and 4. Case and trailing blanks
// do not matter, YES acts as NOTE, NO and NONE silence even errors, and an empty or blank value
// acts like an unset one.
TEST_F(Settings, MessageThresholdForms) {
  const struct {
    const char *value;  // null: unset
    const char *shown;
  } cases[] = {
      {nullptr, "4"},     {"ERROR", "4"},   {"ERRORS", "4"}, {"WARN", "34"},   {"WARNING", "34"},
      {"WARNINGS", "34"}, {"NOTE", "234"},  {"NOTES", "234"}, {"YES", "234"},  {"INFO", "1234"},
      {"ALL", "1234"},    {"NO", ""},       {"NONE", ""},    {"note", "234"},  {"Warning  ", "34"},
      {"", "4"},          {"   ", "4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Without this, the threshold and budgets stored by the case before would carry over into this
    // one.
    clean();
    if (c.value) setenv("QUM_RNG_MESSAGES", c.value, 1);
    EXPECT_EQ(shown_levels(), c.shown);
  }
}

TEST_F(Settings, UnknownKeywordIsReportedOnceAndCleared) {
  setenv("QUM_RNG_MESSAGES", " error", 1);  // a leading blank is kept
  // The unknown keyword falls back to the unset behaviour, errors only. The setting is cleared
  // after the first report, so the seven later messages of this test do not report it again.
  EXPECT_EQ(shown_levels(), "4");
  EXPECT_EQ(count_messages(201), 1);
  EXPECT_EQ(shown_levels(), "4");
  EXPECT_EQ(count_messages(201), 1);
}

TEST_F(Settings, SeverityRaisesInfoMessages) {
  setenv("QUM_RNG_MESSAGES", "NOTE", 1);
  EXPECT_EQ(shown_levels(), "234");  // INFO stays below the threshold
  clean();
  setenv("QUM_RNG_MESSAGES", "NOTE", 1);
  setenv("QUM_RNG_SEVERITY", "NOTE", 1);
  // Messages from the first half of the test are still in the list. The index marks where this
  // round begins, and its first entry must be the raised INFO message.
  size_t first = messages().size();
  EXPECT_EQ(shown_levels(), "1234");  // INFO raised to NOTE
  // If nothing was written, the index would lie past the end of the list, so the test stops here.
  ASSERT_LT(first, messages().size());
  EXPECT_EQ(messages()[first].number, 44);
  EXPECT_EQ(messages()[first].severity, qum::Severity::Note);
}

TEST_F(Settings, BudgetsFromTheEnvironment) {
  const struct {
    const char *limit_setting;
    const char *limit;  // null: the default of 100
    // Level 2 draws on the note budget and level 4 on the error budget.
    int level;
    int sent;
  } cases[] = {
      {"QUM_RNG_NOTE_LIMIT", "3", 2, 3},  {"QUM_RNG_NOTE_LIMIT", "3.00", 2, 3}, {"QUM_RNG_NOTE_LIMIT", "+1", 2, 1},
      {"QUM_RNG_ERROR_LIMIT", "2", 4, 2}, {"QUM_RNG_ERROR_LIMIT", "0", 4, 0},   {"QUM_RNG_ERROR_LIMIT", nullptr, 4, 101},
      {"QUM_RNG_NOTE_LIMIT", nullptr, 2, 101},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.limit_setting) + "=" + (c.limit ? c.limit : "(unset)"));
    clean();
    // ALL lets every level past the threshold, so only the budget can hold a message back.
    setenv("QUM_RNG_MESSAGES", "ALL", 1);
    if (c.limit) setenv(c.limit_setting, c.limit, 1);
    int sent = 0;
    // clean() resets the settings but not the messages already issued, so the announcements of
    // earlier cases have to be subtracted.
    int announced = count_messages(202);
    // 120 calls exceed the largest budget. An unset limit lets 101 through, because the first use
    // creates the counter at 100 without counting down. A limit of 3 is counted down at once and
    // gives 2, 1, 0, which is 3 messages.
    for (int i = 0; i < 120; ++i) {
      // One call may add two entries, the message itself and the announcement 202, so the new
      // entries are searched by number.
      size_t before = messages().size();
      rng_message(c.level, RNG_MSG_STATE_SIZE_INFO, "TEST", (long long)i);
      for (size_t k = before; k < messages().size(); ++k)
        if (messages()[k].number == 44) ++sent;
    }
    EXPECT_EQ(sent, c.sent);
    // The budget's last message is announced once, when a budget was left.
    EXPECT_EQ(count_messages(202) - announced, c.sent > 0 ? 1 : 0);
  }
  // The other class keeps its own budget.
  clean();
  setenv("QUM_RNG_MESSAGES", "ALL", 1);
  setenv("QUM_RNG_NOTE_LIMIT", "1", 1);
  // Three notes overrun the budget of 1. The error that follows still goes out, and alone: its own
  // budget has just started, so no announcement comes with it.
  for (int i = 0; i < 3; ++i) rng_message(2, RNG_MSG_STATE_SIZE_INFO, "TEST", (long long)i);
  size_t before = messages().size();
  rng_message(4, RNG_MSG_STATE_SIZE_INFO, "TEST", (long long)9);
  EXPECT_EQ(messages().size(), before + 1);
}

TEST_F(Settings, CounterReader) {
  const char16_t key[] = u"OSENV.QUM_RNG_NOTE_LIMIT";
  // A missing counter is created and its default returned as it stands. A value found in the
  // environment is reduced on the first call, so 3 gives 2 below.
  EXPECT_EQ(zqnrlimit(key, 0, 100), 100);  // created with the default
  EXPECT_EQ(zqnrlimit(key, 0, 100), 99);
  clean();
  setenv("QUM_RNG_NOTE_LIMIT", "3", 1);
  EXPECT_EQ(zqnrlimit(key, 0, 100), 2);
  EXPECT_EQ(zqnrlimit(key, 0, 100), 1);
  EXPECT_EQ(zqnrlimit(key, 0, 100), 0);
  // The counter stops at -1, so a long run cannot wrap it round and open the budget again. A
  // result of 0 or more means the message may go out.
  EXPECT_EQ(zqnrlimit(key, 0, 100), -1);
  EXPECT_EQ(zqnrlimit(key, 0, 100), -1);
  // Not a number: reported, and counted from 100.
  clean();
  setenv("QUM_RNG_NOTE_LIMIT", "12.5", 1);
  // The refused text is replaced by 100 and counted down in the same call, so the result is 99,
  // not the 100 of a missing setting.
  EXPECT_EQ(zqnrlimit(key, 0, 100), 99);
  ASSERT_EQ(count_messages(200), 1);
  for (const auto &m : messages()) {
    if (m.group != RNG_MESSAGE_GROUP || m.number != 200) continue;
    EXPECT_EQ(m.text,
                "The setting OSENV.QUM_RNG_NOTE_LIMIT holds \"12.5\", which is not a whole number from "
                "-9007199254740992 to 9007199254740992; the default is used.");
  }
}

// Every status word and message of the random-number layer has its text.
TEST_F(Settings, CatalogueHoldsEveryMessage) {
  const int32_t words[] = {RNG_UNKNOWN_METHOD,        RNG_METHOD_UNAVAILABLE,    RNG_SEED_NOT_USED,
                           RNG_KEY_NOT_USED,          RNG_KEY_OUT_OF_RANGE,      RNG_STATE_DEGENERATE,
                           RNG_HARDWARE_FAILED,       RNG_DEBUG_SEED_INVALID,    RNG_MSG_SEED_IGNORED,
                           RNG_MSG_SEED_ADJUSTED,     RNG_MSG_SEED_OUT_OF_RANGE, RNG_MSG_KEY_IGNORED,
                           RNG_MSG_KEY_INVALID,       RNG_MSG_KEY_TOO_LARGE,     RNG_MSG_METHOD_NOTE,
                           RNG_MSG_METHOD_SEED_NOTE,  RNG_MSG_METHOD_KEY_NOTE,   RNG_MSG_METHOD_INFO,
                           RNG_MSG_STATE_SIZE_INFO,   RNG_MSG_METHOD_REPLACED,   RNG_MSG_METHOD_NOT_HERE,
                           RNG_MSG_DEGENERATE_STATE,  RNG_MSG_HARDWARE_FAILED,   RNG_MSG_DEBUG_SEED_INVALID,
                           RNG_MSG_BINOMIAL_UNDERFLOW, RNG_MSG_SETTING_NOT_INTEGER, RNG_MSG_SETTING_NOT_KEYWORD,
                           RNG_MSG_LIMIT_REACHED};
  for (int32_t w : words) {
    EXPECT_EQ(HOST_STATUS_GROUP(w), RNG_MESSAGE_GROUP);
    // A status word packs group and number, and the catalogue is searched by both. A new message
    // must be added to the list above to be covered here.
    EXPECT_NE(rt().catalogue().find(HOST_STATUS_GROUP(w), HOST_STATUS_NUMBER(w)), nullptr) << HOST_STATUS_NUMBER(w);
  }
}

TEST_F(Settings, DecimalTexts) {
  // -2^53 is both the error result and the lower bound. Negative overflow and the text of that
  // very number therefore look like errors, while positive overflow is held at +2^53.
  const int64_t kError = -9007199254740992ll;
  const struct {
    const char16_t *text;
    int64_t value;
  } cases[] = {
      {u"42", 42},       {u"+42", 42},           {u"42   ", 42},      {u"  42.000", 42},  {u"-7", -7},
      {u"+12", 12},      {u"12.00", 12},         {u"12.5", kError},   {u"1e3", kError},   {u"12 3", kError},
      {u"", kError},     {u"   ", kError},       {u"4x", kError},     {u".5", kError},    {u"-", kError},
      {u"99999999999999999999", 9007199254740992ll}, {u"-99999999999999999999", kError},
      {u"-9007199254740992", kError}, {u"9007199254740992", 9007199254740992ll},
  };
  // Blanks around the number, a leading sign and a fraction of zeros are accepted. An exponent, an
  // inner blank, a nonzero fraction or a missing whole part is refused.
  for (const auto &c : cases) EXPECT_EQ(parse_decimal_utf16(c.text), c.value);
  // The integer reader applies the same rule to a text entry.
  const char16_t key[] = u"OSENV.QUM_RNG_TEST_NUMBER";
  setenv("QUM_RNG_TEST_NUMBER", " +12.0 ", 1);
  EXPECT_EQ(zqnrlget(key, 0, -5), 12);
  setenv("QUM_RNG_TEST_NUMBER", "99999999999999999999", 1);
  EXPECT_EQ(zqnrlget(key, 0, -5), 9007199254740992ll);
  setenv("QUM_RNG_TEST_NUMBER", "1e3", 1);
  EXPECT_EQ(zqnrlget(key, 0, -5), -5);
  // Of the three reads only "1e3" is reported. The number that was too large was held at the bound
  // without a message.
  EXPECT_EQ(count_messages(200), 1);
  unsetenv("QUM_RNG_TEST_NUMBER");
  EXPECT_EQ(zqnrlget(key, 0, -5), -5);
}

TEST_F(Settings, TextReaderBounds) {
  char16_t buffer[8];
  setenv("QUM_RNG_METHOD", "MT64", 1);
  // The size counts characters with the terminator. Size 0 leaves no room even for that, and size
  // 1 gives an empty text but the result 1.
  EXPECT_EQ(zqnrtget(u"OSENV.QUM_RNG_METHOD", 0, buffer, 0), 0);
  EXPECT_EQ(zqnrtget(u"OSENV.QUM_RNG_METHOD", 0, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(zqnrtget(u"OSENV.QUM_RNG_METHOD", 0, buffer, 8), 4);
  EXPECT_EQ(std::u16string(buffer), u"MT64");
  // A text longer than the buffer: the store refuses it, which is logged; nothing is read.
  setenv("QUM_RNG_METHOD", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1);
  EXPECT_EQ(zqnrtget(u"OSENV.QUM_RNG_METHOD", 0, buffer, 8), 0);
  // The MT64 of the previous read must be gone, so that a caller that ignores the result sees an
  // empty text.
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(Settings, Tracing) {
  // The variable is set to an empty text: its presence alone turns tracing on.
  setenv("QUM_ZQNR_DEBUG", "", 1);
  setenv("QUM_RNG_MESSAGES", "warn", 1);
  log_text();
  rng_message(4, RNG_MSG_STATE_SIZE_INFO, "TEST", (long long)1);
  std::string log = log_text();
  // The trace follows one message through its checks. The threshold is read as typed, then matched
  // in capitals to level 3, and as level 4 passes, the error budget is created at 100.
  EXPECT_NE(log.find("zqnrtget(OSENV.QUM_RNG_MESSAGES)='warn'"), std::string::npos) << log;
  EXPECT_NE(log.find("zqnrlook(OSENV.QUM_RNG_MESSAGES) 'WARN' == 'WARN' 3"), std::string::npos) << log;
  EXPECT_NE(log.find("zqnrlimit(OSENV.QUM_RNG_ERROR_LIMIT)=100"), std::string::npos) << log;
}

}  // namespace
