/*
 * Checks the date-time helpers against fixed cases: building a value from calendar parts and back,
 * the stored text form, ISO 8601 text read into and written from local time, the local zone's
 * offsets across daylight-saving changes, the day-count stamp text and HTTP dates. Zone-dependent
 * tests set the zone with ScopedTZ for their scope only, so their expectations hold whatever the
 * machine's own zone is. Refused text throws EConvertError, except in ParseHttpDate, which returns
 * an empty optional.
 */
#include <gtest/gtest.h>

#include "base/DateTime.h"
#include "base/Errors.h"
#include "support/TempDir.h"

namespace kavreno {
namespace {

using test::ScopedTZ;

// Time fields default to zero, so At(2024, 3, 1) is midnight that day.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime(TDateParts{y, mo, d, h, mi, s, ms});
}

TEST(DateTimeCalendar, EncodeAndDecodeRoundTripAcrossTheYearRange) {
  const TDateParts cases[] = {{1, 1, 1, 0, 0, 0, 0},          {1969, 12, 31, 23, 59, 59, 999},
                              {1970, 1, 1, 0, 0, 0, 0},       {2000, 2, 29, 12, 0, 0, 1},
                              {2100, 3, 1, 0, 0, 0, 0},       {1899, 12, 30, 6, 0, 0, 0},
                              {9999, 12, 31, 23, 59, 59, 999}};
  // Minutes and seconds are not compared one by one; the equal store texts cover them, since a
  // value past midnight is written down to the millisecond.
  for (const TDateParts& p : cases) {
    const TDateParts back = DecodeDateTime(EncodeDateTime(p));
    EXPECT_EQ(DateTimeToStoreText(EncodeDateTime(back)), DateTimeToStoreText(EncodeDateTime(p)));
    EXPECT_EQ(back.year, p.year);
    EXPECT_EQ(back.month, p.month);
    EXPECT_EQ(back.day, p.day);
    EXPECT_EQ(back.hour, p.hour);
    EXPECT_EQ(back.millisecond, p.millisecond);
  }
  // The ms field counts milliseconds from 1970-01-01 00:00, so the millisecond before it is -1.
  // 2024 is divisible by 4, so Feb 28 to Mar 1 is two days; 2100 is a century not divisible by
  // 400, so it is one.
  EXPECT_EQ(At(1970, 1, 1).ms, 0);
  EXPECT_EQ(At(1969, 12, 31, 23, 59, 59, 999).ms, -1);
  EXPECT_EQ(At(2024, 3, 1).ms - At(2024, 2, 28).ms, 2 * 86400000LL);  // leap year
  EXPECT_EQ(At(2100, 3, 1).ms - At(2100, 2, 28).ms, 86400000LL);      // not a leap year
}

// ---------------------------------------------------------------------------
// Stored form.

TEST(FieldAsDateTime, ReadsTheThreeStoredForms) {
  // Only three forms are read: the date alone, the date with seconds, and the date with exactly
  // three millisecond digits.
  EXPECT_EQ(FieldAsDateTime("2024-03-01"), At(2024, 3, 1));
  EXPECT_EQ(FieldAsDateTime("2024-03-01 09:30:05"), At(2024, 3, 1, 9, 30, 5));
  EXPECT_EQ(FieldAsDateTime("2024-03-01 09:30:05.123"), At(2024, 3, 1, 9, 30, 5, 123));
  EXPECT_EQ(FieldAsDateTime("0001-01-01 00:00:00.000"), At(1, 1, 1));
  EXPECT_EQ(FieldAsDateTime("9999-12-31 23:59:59.999"), At(9999, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(FieldAsDateTime("2024-02-29"), At(2024, 2, 29));
}

TEST(FieldAsDateTime, RefusesEveryOtherText) {
  const char* const bad[] = {
      "",
      " ",
      "abc",
      "2024-3-01",
      "2024/03/01",
      "24-03-01",
      "2024-03-01 ",
      " 2024-03-01",
      "2024-03-01T09:30:05",  // ISO form is not the stored form
      "2024-03-01 09:30",
      "2024-03-01 9:30:05",
      "2024-03-01 09:30:05.",
      "2024-03-01 09:30:05.1234",
      "2024-03-01 09:30:05.12x",
      "2024-03-01 09:30:05Z",
      "2024-03-01 09:30:05+09:00",
      "2024-13-01",
      "2024-00-10",
      "2023-02-29",
      "2024-04-31",
      "0000-01-01",
      "2024-03-01 24:00:00",
      "2024-03-01 23:60:00",
      "2024-03-01 23:59:60",
      "2024-03-01\n",
      "45352.0208333333",
  };
  // Each text must throw: wrong separators or widths, padding and trailing characters, zone
  // suffixes, fields out of range, days past a month's end such as 2023-02-29, year 0000, and a
  // bare day-count number.
  for (const char* text : bad) EXPECT_THROW(FieldAsDateTime(text), EConvertError) << text;
}

TEST(StoreText, WritesDateAloneAtMidnightAndMillisecondsOtherwise) {
  // Midnight with zero milliseconds is written as the date alone, but one millisecond later gives
  // the full form; years are zero-padded to four digits.
  EXPECT_EQ(DateTimeToStoreText(At(2024, 3, 1)), "2024-03-01");
  EXPECT_EQ(DateTimeToStoreText(At(2024, 3, 1, 0, 0, 0, 1)), "2024-03-01 00:00:00.001");
  EXPECT_EQ(DateTimeToStoreText(At(2024, 3, 1, 9, 5, 7, 40)), "2024-03-01 09:05:07.040");
  EXPECT_EQ(DateTimeToStoreText(At(7, 1, 2, 3, 4, 5, 6)), "0007-01-02 03:04:05.006");
  EXPECT_EQ(DateToStoreText(At(2024, 3, 1, 23, 59, 59, 999)), "2024-03-01");
  // The stored text reads back as the same value.
  const TDateTime t = At(2031, 12, 31, 23, 59, 59, 999);
  EXPECT_EQ(FieldAsDateTime(DateTimeToStoreText(t)), t);
}

// ---------------------------------------------------------------------------
// ISO 8601 and the local zone.

TEST(ISO8601, ReadsZonedAndUnzonedFormsInTokyo) {
  // With Tokyo at +09:00 each text is the same instant: 00:30 UTC, or 19:30 at -05:00 the day
  // before, lands on 09:30 local. The offset may have a colon, none, or hours only, and the
  // fraction may follow a comma.
  ScopedTZ tz("Asia/Tokyo");
  const TDateTime expected = At(2024, 3, 1, 9, 30);
  const char* const same[] = {"2024-03-01T09:30:00+09:00", "2024-03-01T00:30:00Z",
                              "2024-03-01T00:30:00",       "2024-03-01T09:30:00+0900",
                              "2024-03-01T09:30:00+09",    "2024-03-01T00:30:00.000Z",
                              "2024-03-01T00:30:00,0Z",    "2024-02-29T19:30:00-05:00"};
  for (const char* text : same) EXPECT_EQ(ISO8601ToLocal(text), expected) << text;
  // A date alone is read as midnight UTC and then shifted, giving 09:00 local. Fraction digits
  // past the millisecond are cut, not rounded, so .1239 gives 123. 00:30 at +05:30 is 19:00 UTC
  // the day before, which is 04:00 in Tokyo.
  EXPECT_EQ(ISO8601ToLocal("2024-03-01"), At(2024, 3, 1, 9, 0));
  EXPECT_EQ(ISO8601ToLocal("2024-03-01T00:30:00.5Z"), At(2024, 3, 1, 9, 30, 0, 500));
  EXPECT_EQ(ISO8601ToLocal("2024-03-01T00:30:00.1239Z"), At(2024, 3, 1, 9, 30, 0, 123));
  EXPECT_EQ(ISO8601ToLocal("2024-03-01T00:30:00+05:30"), At(2024, 3, 1, 4, 0));
}

TEST(ISO8601, RefusesTextThatIsNotISO8601) {
  ScopedTZ tz("Asia/Tokyo");
  const char* const bad[] = {"",
                             "abc",
                             "2024-03-01 09:30:00",
                             "2024-03-01T",
                             "2024-03-01T09:30",
                             "2024-03-01T09:30:00.",
                             "2024-03-01T09:30:00X",
                             "2024-03-01T09:30:00+9",
                             "2024-03-01T09:30:00+09:",
                             "2024-03-01T09:30:00+09:0",
                             "2024-03-01T09:30:00+24:00",
                             "2024-03-01T09:30:00+09:60",
                             "2024-03-01T09:30:00Z ",
                             "2024-03-01Z",
                             "2024-02-30",
                             "2024-03-01T25:00:00Z",
                             "20240301T093000Z"};
  for (const char* text : bad) EXPECT_THROW(ISO8601ToLocal(text), EConvertError) << text;
}

TEST(ISO8601, WritesMillisecondsAndTheLocalOffset) {
  {
    ScopedTZ tz("Asia/Tokyo");
    // Output carries three millisecond digits even when they are zero, and the offset in force at
    // that local time; a zero offset is written as Z, as London shows in winter.
    EXPECT_EQ(LocalToISO8601(At(2024, 3, 1, 9, 30)), "2024-03-01T09:30:00.000+09:00");
    EXPECT_EQ(LocalToISO8601(At(2024, 3, 1, 9, 30, 1, 7)), "2024-03-01T09:30:01.007+09:00");
  }
  {
    ScopedTZ tz("America/New_York");
    EXPECT_EQ(LocalToISO8601(At(2024, 1, 15, 8)), "2024-01-15T08:00:00.000-05:00");
    EXPECT_EQ(LocalToISO8601(At(2024, 7, 15, 8)), "2024-07-15T08:00:00.000-04:00");
  }
  {
    ScopedTZ tz("Europe/London");
    EXPECT_EQ(LocalToISO8601(At(2024, 1, 15, 8)), "2024-01-15T08:00:00.000Z");
    EXPECT_EQ(LocalToISO8601(At(2024, 7, 15, 8)), "2024-07-15T08:00:00.000+01:00");
  }
  {
    ScopedTZ tz("Asia/Kolkata");
    EXPECT_EQ(LocalToISO8601(At(2024, 7, 15, 8)), "2024-07-15T08:00:00.000+05:30");
  }
}

TEST(LocalZone, NewYorkOffsetsOnBothSidesOfEachChange) {
  ScopedTZ tz("America/New_York");
  struct Case {
    TDateTime local;
    int offset;
  };
  // Offsets are seconds east of UTC. On 2024-03-10 New York skips 02:00–02:59 and on 2024-11-03 it
  // repeats 01:00–01:59, so these cases sit just outside those hours, and each must round-trip
  // through UTC.
  const Case cases[] = {
      {At(2024, 3, 10, 1, 59, 59), -5 * 3600},       // before the spring change
      {At(2024, 3, 10, 3, 0, 0), -4 * 3600},         // after it
      {At(2024, 11, 3, 0, 59, 59), -4 * 3600},       // before the autumn change
      {At(2024, 11, 3, 2, 0, 0), -5 * 3600},         // after it
      {At(1, 1, 1, 12), -(4 * 3600 + 56 * 60 + 2)},  // local mean time before zones
      {At(9999, 7, 1, 12), -4 * 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalOffsetAtLocal(c.local), c.offset) << DateTimeToStoreText(c.local);
    EXPECT_EQ(UTCToLocal(LocalToUTC(c.local)), c.local) << DateTimeToStoreText(c.local);
  }
  // 06:59:59Z is 01:59:59 at -5, and 07:00Z one second later is 03:00 at -4. 05:30Z at -4 and
  // 06:30Z at -5 both read as local 01:30.
  EXPECT_EQ(ISO8601ToLocal("2024-03-10T06:59:59Z"), At(2024, 3, 10, 1, 59, 59));
  EXPECT_EQ(ISO8601ToLocal("2024-03-10T07:00:00Z"), At(2024, 3, 10, 3, 0, 0));
  EXPECT_EQ(ISO8601ToLocal("2024-11-03T05:30:00Z"), At(2024, 11, 3, 1, 30));
  EXPECT_EQ(ISO8601ToLocal("2024-11-03T06:30:00Z"), At(2024, 11, 3, 1, 30));
}

TEST(LocalZone, TimesInTheGapAndTheOverlapResolveToOneOfTheirOffsets) {
  ScopedTZ tz("America/New_York");
  const TDateTime gap = At(2024, 3, 10, 2, 30);      // does not exist on the wall clock
  const TDateTime overlap = At(2024, 11, 3, 1, 30);  // happens twice
  for (const TDateTime local : {gap, overlap}) {
    // Which offset a skipped or repeated time gets is left open; it must be one of the two, and
    // LocalToUTC must agree with it as utc = local - offset, so -4 hours gives local plus four
    // hours.
    const int offset = LocalOffsetAtLocal(local);
    EXPECT_TRUE(offset == -4 * 3600 || offset == -5 * 3600) << offset;
    const TDateTime utc = LocalToUTC(local);
    EXPECT_EQ(utc.ms, local.ms - offset * 1000LL);
  }
  // The overlap's local time maps to one of its two instants.
  const TDateTime utc = LocalToUTC(overlap);
  EXPECT_TRUE(utc == At(2024, 11, 3, 5, 30) || utc == At(2024, 11, 3, 6, 30));
}

TEST(LocalZone, NowLocalIsNowUTCShiftedByTheOffset) {
  ScopedTZ tz("Asia/Tokyo");
  // The clocks are read one after the other, so local minus nine hours may run ahead of the UTC
  // reading by the time between the calls; a minute is allowed for that.
  const TDateTime utc = NowUTC();
  const TDateTime local = NowLocal();
  const int64_t diff = local.ms - utc.ms - 9 * 3600 * 1000LL;
  EXPECT_GE(diff, 0);
  EXPECT_LT(diff, 60 * 1000);
}

// ---------------------------------------------------------------------------
// Stamp text and HTTP dates.

TEST(StampText, DayCountWithFractionInGeneralFormat) {
  struct Case {
    TDateTime utc;
    const char* text;
  };
  // The text is the day count from 1899-12-30 with the time as a fraction, in at most fifteen
  // significant digits: 00:30 is 30/1440 = 0.0208333333 of a day, and 1970-01-01 is day 25569.
  // Before day zero the fraction takes the sign of the whole value, so 06:00 on the day before is
  // -1.25, not -0.75.
  const Case cases[] = {
      {At(2024, 3, 1, 0, 30), "45352.0208333333"},
      {At(2024, 3, 1), "45352"},
      {At(2024, 3, 1, 12), "45352.5"},
      {At(1970, 1, 1), "25569"},
      {At(1899, 12, 30), "0"},
      {At(1899, 12, 30, 0, 0, 0, 1), "0.0000000115740740740741"},  // no exponent
      {At(1899, 12, 29, 6), "-1.25"},
      {At(9999, 12, 31, 23, 59, 59, 999), "2958465.99999999"},
  };
  for (const Case& c : cases) EXPECT_EQ(StampText(c.utc), c.text);
  // A millisecond apart gives different texts for present-day stamps.
  EXPECT_NE(StampText(At(2024, 3, 1, 0, 30, 0, 1)), StampText(At(2024, 3, 1, 0, 30)));
}

TEST(HttpDate, WritesIMFFixdate) {
  // Milliseconds are dropped, not rounded, so .999 still writes :00.
  EXPECT_EQ(HttpDate(At(2024, 3, 1, 0, 30, 0, 999)), "Fri, 01 Mar 2024 00:30:00 GMT");
  EXPECT_EQ(HttpDate(At(1994, 11, 6, 8, 49, 37)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(At(1969, 12, 31, 23, 59, 59)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesOthers) {
  const TDateTime expected = At(1994, 11, 6, 8, 49, 37);
  // Three forms are read: the fixed form, a full weekday with a two-digit year (read as 1994), and
  // a space-padded day with the year last. A missing GMT, a lowercase month, an unpadded day, a
  // four-digit year in the dashed form or trailing text yields no value.
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(ParseHttpDate("Sun Nov 16 08:49:37 1994"), At(1994, 11, 16, 8, 49, 37));
  EXPECT_EQ(ParseHttpDate(HttpDate(At(2024, 3, 1, 0, 30))), At(2024, 3, 1, 0, 30));
  const char* const bad[] = {"",
                             "Sun, 06 Nov 1994 08:49:37",
                             "Sun, 06 Nov 1994 08:49:37 UTC",
                             "Sun, 6 Nov 1994 08:49:37 GMT",
                             "Sun, 06 nov 1994 08:49:37 GMT",
                             "Sun, 31 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 25:49:37 GMT",
                             "Sun, 06 Nov 1994 08:49:37 GMT junk",
                             "Sunday, 06-Nov-1994 08:49:37 GMT",
                             "Sun Nov 6 08:49:37 1994",
                             "2024-03-01T00:30:00Z",
                             "Xyz, 06 Nov 1994 08:49:37 GMT"};
  for (const char* text : bad) EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
}

}  // namespace
}  // namespace kavreno
