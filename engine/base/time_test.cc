/*
 * Checks time parsing, formatting, the replaceable clocks and decimal rounding against fixed
 * expected values. Apart from the clock test, each test walks a local table and adds the failing
 * input to the message, so a new case is normally just a new row. Expected values compare exactly,
 * down to the microsecond or the last bit of a double. The clock test is the one that changes
 * process-wide state, so it must put the real clocks back before it ends.
 */
#include "engine/base/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::base {
namespace {

TEST(TimeTest, ParseAndFormatTable) {
  struct Case {
    const char* text;
    // For an aware row this is the written time minus its offset: 10:20:30.5 at +05:30 is
    // 1742034030.5 - 19800 = 1742014230.5 seconds. A naive row takes the written time as if it
    // were UTC.
    std::int64_t micros;
    bool aware;
    // Signed seconds: +05:30:15 gives 5*3600 + 30*60 + 15 = 19815, and -23:59 gives -86340.
    int offset;
    // Often differs from the input, because output has one fixed form: the space becomes T, a
    // fraction of .12 is padded to .120000, and -00:00 comes back as +00:00.
    const char* formatted;
  } cases[] = {
      {"2025-03-15", 1741996800000000, false, 0, "2025-03-15T00:00:00"},
      {"2025-03-15T10", 1742032800000000, false, 0, "2025-03-15T10:00:00"},
      {"2025-03-15T10:20", 1742034000000000, false, 0, "2025-03-15T10:20:00"},
      {"2025-03-15T10:20:30", 1742034030000000, false, 0, "2025-03-15T10:20:30"},
      {"2025-03-15T10:20:30Z", 1742034030000000, true, 0, "2025-03-15T10:20:30+00:00"},
      {"2025-03-15T10:20:30-00:00", 1742034030000000, true, 0, "2025-03-15T10:20:30+00:00"},
      {"2025-03-15 10:20:30.5+05:30", 1742014230500000, true, 19800, "2025-03-15T10:20:30.500000+05:30"},
      {"2025-03-15T10:20:30.1234567-0800", 1742062830123456, true, -28800, "2025-03-15T10:20:30.123456-08:00"},
      {"2025-03-15T10:20:30.000001", 1742034030000001, false, 0, "2025-03-15T10:20:30.000001"},
      {"2025-03-15T10:20:30.000000+00:00", 1742034030000000, true, 0, "2025-03-15T10:20:30+00:00"},
      {"2025-03-15T10:20:30.12", 1742034030120000, false, 0, "2025-03-15T10:20:30.120000"},
      {"2025-03-15T23:59:59.999999+00:00", 1742083199999999, true, 0, "2025-03-15T23:59:59.999999+00:00"},
      {"2025-03-15T10:20:30+05:30:15", 1742014215000000, true, 19815, "2025-03-15T10:20:30+05:30:15"},
      {"2025-03-15T10:20:30+05", 1742016030000000, true, 18000, "2025-03-15T10:20:30+05:00"},
      {"2025-03-15T10+05:00", 1742014800000000, true, 18000, "2025-03-15T10:00:00+05:00"},
      {"2025-03-15T10:20:30-23:59", 1742120370000000, true, -86340, "2025-03-15T10:20:30-23:59"},
      {"1969-12-31T23:59:59.5Z", -500000, true, 0, "1969-12-31T23:59:59.500000+00:00"},
      {"0001-01-01T00:00:00Z", -62135596800000000, true, 0, "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999", 253402300799999999, false, 0, "9999-12-31T23:59:59.999999"},
      {"2024-02-29T12:00", 1709208000000000, false, 0, "2024-02-29T12:00:00"},
      {"2000-02-29", 951782400000000, false, 0, "2000-02-29T00:00:00"},
  };
  for (const Case& c : cases) {
    auto t = parse_iso(c.text);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->micros, c.micros) << c.text;
    EXPECT_EQ(t->aware, c.aware) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(format_iso(*t), c.formatted) << c.text;
    // What we write we read back unchanged.
    auto again = parse_iso(format_iso(*t));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(again->micros, t->micros);
    EXPECT_EQ(again->aware, t->aware);
  }
  EXPECT_DOUBLE_EQ(parse_iso("1970-01-01T00:00:01.5Z")->unix_seconds(), 1.5);
}

TEST(TimeTest, ParseRejects) {
  const char* bad[] = {
      "",
      " 2025-03-15",
      "2025-03-15 ",
      "2025-3-15",
      "20250315",                     // basic-format dates are not among the accepted forms
      "2025-03-15T",
      "2025-03-15x10:20",
      "2025-03-15T1020",
      "2025-03-15T10:2030",
      "2025-03-15T10:20:30.",
      "2025-03-15T10:20:30.5x",
      "2025-03-15T10:20:30z",
      "2025-03-15T10:20:30+05:3",
      "2025-03-15T10:20:30+0530:00",
      "2025-03-15T10:20:30+05:30Z",
      "2025-03-15T10:20:30+24:00",   // offsets must stay under a day
      "2025-03-15T10:20:30+05:60",
      "2025-03-15T24:00:00",
      "2025-03-15T10:60",
      "2025-03-15T10:20:60",
      "2025-02-29",
      "2025-13-01",
      "2025-00-10",
      "2025-04-31",
      "0000-01-01",
      "2025-03-15T10:20:30 UTC",
      "2025-03-15\n",
      "２０２５-03-15",                   // full-width digits are not ASCII digits
      "not a date",
  };
  // The quotes make leading or trailing whitespace visible in the failure message.
  for (const char* text : bad) EXPECT_FALSE(parse_iso(text)) << "'" << text << "'";
}

TEST(TimeTest, IsoFromUnix) {
  struct Case {
    double seconds;
    // When false the fraction is dropped towards the earlier second, so -0.5 gives 23:59:59 of the
    // day before the epoch, not 00:00:00.
    bool keep_micros;
    const char* expected;
  } cases[] = {
      {0, true, "1970-01-01T00:00:00+00:00"},
      {1742034030.5, true, "2025-03-15T10:20:30.500000+00:00"},
      {1742034030.5, false, "2025-03-15T10:20:30+00:00"},
      {1742034030.9999996, true, "2025-03-15T10:20:31+00:00"},  // rounds to the microsecond
      {1742034030.0000014, true, "2025-03-15T10:20:30.000001+00:00"},
      {-0.5, true, "1969-12-31T23:59:59.500000+00:00"},
      {-0.5, false, "1969-12-31T23:59:59+00:00"},
      {1e-7, true, "1970-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_from_unix(c.seconds, c.keep_micros), c.expected) << c.seconds;
  // NaN and huge values have to be refused before any conversion to an integer, which would be
  // undefined behaviour for them.
  EXPECT_THROW(iso_from_unix(std::numeric_limits<double>::quiet_NaN()), std::out_of_range);
  EXPECT_THROW(iso_from_unix(1e300), std::out_of_range);
}

TEST(TimeTest, ClockSeamsAndNowIso) {
  set_clock_for_test([] { return 1742034030.9; });
  set_monotonic_for_test([] { return 42.0; });
  EXPECT_EQ(now_unix(), 1742034030.9);
  EXPECT_EQ(monotonic(), 42.0);
  EXPECT_EQ(now_iso(), "2025-03-15T10:20:30+00:00");  // cut to the second, not rounded
  EXPECT_EQ(now_iso().size(), 25u);

  // Swapping the clock while other threads read it is safe.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&stop] {
      while (!stop.load()) {
        double t = now_unix();
        // A reader may start before the first swap below and still see the 1742034030.9 clock set
        // above, hence the third alternative.
        EXPECT_TRUE(t == 1.0 || t == 2.0 || t > 1.7e9) << t;
      }
    });
  }
  // Even i installs 2.0 and odd i installs 1.0, so the last clock left in place returns 1.0.
  for (int i = 0; i < 2000; ++i) set_clock_for_test([i] { return i % 2 ? 1.0 : 2.0; });
  // Has to come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& th : readers) th.join();

  // Without these two resets, later tests in the same process would keep reading 1.0 and 42.0.
  set_clock_for_test(nullptr);
  set_monotonic_for_test(nullptr);
  double real = now_unix();
  EXPECT_GT(real, 1.7e9);
  EXPECT_NE(monotonic(), 42.0);
  double m1 = monotonic();
  // Two readings in a row may be equal, so this can't demand a strict increase.
  EXPECT_GE(monotonic(), m1);
  std::string iso = now_iso();
  EXPECT_EQ(iso.size(), 25u);
  // The date and time fill the first 19 characters, so the offset starts at index 19.
  EXPECT_EQ(iso.substr(19), "+00:00");
}

TEST(TimeTest, RoundHalfEven) {
  struct Case {
    double x;
    // A negative count rounds to tens, hundreds and so on: 25.0 at -1 ties between 2 and 3 tens
    // and goes to the even 20, while 25.4 is past the tie and gives 30.
    int ndigits;
    double expected;
  } cases[] = {
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {17.5, 0, 18.0},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {-15.5, 0, -16.0},
      {999.5, 0, 1000.0},
      {2.675, 2, 2.67},  // 2.675 is really 2.67499999...
      {0.125, 2, 0.12},  // a true tie
      {0.375, 2, 0.38},
      {0.285, 2, 0.28},
      {1.005, 2, 1.0},
      {0.0001, 3, 0.0},
      {0.7359999999999999, 4, 0.736},
      {123456789.12345679, 5, 123456789.12346},
      {15.0, -1, 20.0},
      {25.0, -1, 20.0},
      {25.4, -1, 30.0},
      {-25.0, -1, -20.0},
      {95.0, -1, 100.0},
      {5.0, -1, 0.0},
      {50.0, -2, 0.0},
      {150.0, -2, 200.0},
      {1234.5678, -2, 1200.0},
      {1e300, -299, 1e300},
      {7.0, -5, 0.0},
      {1.23, 400, 1.23},  // beyond any double's digits: unchanged
      {1.23, -400, 0.0},
  };
  for (const Case& c : cases) {
    // Exact equality treats 0.0 and -0.0 as the same, so the sign of a zero result needs the
    // separate signbit checks below.
    EXPECT_EQ(round_half_even(c.x, c.ndigits), c.expected) << c.x << " at " << c.ndigits;
  }
  // The sign of zero survives, as in the original (round(-0.4, 0) is -0.0).
  EXPECT_TRUE(std::signbit(round_half_even(-0.4)));
  // A tie between 0 and -1 tens goes to the even zero, which keeps the minus sign of the input.
  EXPECT_TRUE(std::signbit(round_half_even(-5.0, -1)));
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tamberlow::base
