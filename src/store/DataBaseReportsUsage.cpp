// The usage report: how a table's items were used over a range of local
// dates.
//
// It reads only the reservations that touch its range (the range
// listing's three parts by span class, on the same indexes), so its cost
// follows the range and not the years behind it. Everything is counted in
// real elapsed minutes: the range is cut into the local hours that exist
// (an hour missing on the day clocks go forward, one twice on the day they go
// back), each with its place in UTC, and every booking is laid over them.

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Errors.h"
#include "store/DataBase.h"
#include "store/ReportClock.h"
#include "store/ReservationIndexes.h"

namespace kavreno {

using namespace report;

namespace {

// 0 Monday ... 6 Sunday, of a local wall-clock time (1970-01-01 was a Thursday).
int WeekdayOf(int64_t wallMs) {
  return static_cast<int>(((FloorDiv(wallMs, kDayMs) + 3) % 7 + 7) % 7);
}

// The ISO 8601 week of a local date (midnight, wall ms) as "yyyy-Www".
std::string IsoWeekText(int64_t dayMs) {
  const int64_t thursday = dayMs + (3 - WeekdayOf(dayMs)) * kDayMs;
  const TDateParts t = DecodeDateTime(TDateTime{thursday});
  const int64_t firstOfYear = EncodeDateTime({t.year, 1, 1, 0, 0, 0, 0}).ms;
  const int64_t week = (thursday - firstOfYear) / kDayMs / 7 + 1;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-W%02d", t.year, static_cast<int>(week));
  return text;
}

// One local hour of the range, or the part of it that exists, in UTC.
struct THourSlice {
  int64_t utcStart = 0, utcEnd = 0;
  int64_t wallStart = 0;  // the local wall-clock time at utcStart
  int weekday = 0, hour = 0;
  size_t week = 0;                     // index into the report's weeks
  int64_t openStart = 0, openEnd = 0;  // UTC; empty when openStart >= openEnd
};

struct TWeek {
  std::string name;
  int64_t firstDay = 0, lastDay = 0;  // local midnights, inside the range
  int64_t bookings = 0, minutes = 0;
};

struct TItemUse {
  int64_t itemId = 0;
  std::string name;
  bool disabled = false;
  bool ofTable = false;
  int64_t bookings = 0, minutes = 0, openMinutes = 0;
};

struct TPersonUse {
  int64_t bookings = 0, minutes = 0;
};

// The range cut into local hours, and the conversion of the stored (local)
// times of bookings into UTC on the same cut.
class TRangeClock {
 public:
  TRangeClock(int64_t firstDay, int64_t endDay, const std::set<int64_t>& closedDays,
              int openStartMinute, int openEndMinute) {
    FWallStart = firstDay;
    FWallEnd = endDay;
    FUtcStart = LocalToUTC(TDateTime{firstDay}).ms;
    FUtcEnd = LocalToUTC(TDateTime{endDay}).ms;
    std::map<int64_t, size_t> weekOfMonday;
    int64_t utc = FUtcStart;
    while (utc < FUtcEnd) {
      const int64_t wall = UTCToLocal(TDateTime{utc}).ms;
      const int64_t next = std::min(utc + (FloorDiv(wall, kHourMs) + 1) * kHourMs - wall, FUtcEnd);
      THourSlice s;
      s.utcStart = utc;
      s.utcEnd = next;
      s.wallStart = wall;
      s.weekday = WeekdayOf(wall);
      s.hour = static_cast<int>(FloorDiv(wall, kHourMs) - FloorDiv(wall, kDayMs) * 24);
      const int64_t day = FloorDiv(wall, kDayMs) * kDayMs;
      const int64_t monday = day - s.weekday * kDayMs;
      auto [found, added] = weekOfMonday.emplace(monday, FWeeks.size());
      if (added) FWeeks.push_back({IsoWeekText(day), std::max(monday, firstDay), 0, 0, 0});
      s.week = found->second;
      FWeeks[s.week].lastDay = std::min(monday + 6 * kDayMs, endDay - kDayMs);
      if (s.weekday < 5 && !closedDays.contains(day)) {
        const int64_t wallEnd = wall + (next - utc);
        const int64_t from = std::max(wall, day + openStartMinute * kMinuteMs);
        const int64_t to = std::min(wallEnd, day + openEndMinute * kMinuteMs);
        if (from < to) {
          s.openStart = utc + (from - wall);
          s.openEnd = utc + (to - wall);
          FOpenMinutes += (s.openEnd - s.openStart) / kMinuteMs;
        }
      }
      const int64_t hourIndex = FloorDiv(wall, kHourMs) - FloorDiv(FWallStart, kHourMs);
      if (hourIndex >= 0) {
        if (static_cast<size_t>(hourIndex) >= FOffsetByHour.size())
          FOffsetByHour.resize(static_cast<size_t>(hourIndex) + 1, kNoOffset);
        // An hour that comes twice keeps its first offset, as the zone reads
        // a time of that hour.
        if (FOffsetByHour[static_cast<size_t>(hourIndex)] == kNoOffset)
          FOffsetByHour[static_cast<size_t>(hourIndex)] = utc - wall;
      }
      FSlices.push_back(s);
      utc = next;
    }
  }

  // A local wall-clock time in UTC: from the cut inside the range, else
  // from the zone (only bookings that cross the range's ends).
  int64_t ToUTC(int64_t wall) const {
    if (wall >= FWallStart && wall < FWallEnd) {
      const int64_t hourIndex = FloorDiv(wall, kHourMs) - FloorDiv(FWallStart, kHourMs);
      if (hourIndex >= 0 && static_cast<size_t>(hourIndex) < FOffsetByHour.size() &&
          FOffsetByHour[static_cast<size_t>(hourIndex)] != kNoOffset)
        return wall + FOffsetByHour[static_cast<size_t>(hourIndex)];
    }
    return LocalToUTC(TDateTime{wall}).ms;
  }

  int64_t UtcStart() const { return FUtcStart; }
  int64_t UtcEnd() const { return FUtcEnd; }
  int64_t OpenMinutes() const { return FOpenMinutes; }
  const std::vector<THourSlice>& Slices() const { return FSlices; }
  std::vector<TWeek>& Weeks() { return FWeeks; }

  // The index of the slice holding the UTC moment (inside the range).
  size_t SliceAt(int64_t utc) const {
    auto it = std::upper_bound(FSlices.begin(), FSlices.end(), utc,
                               [](int64_t t, const THourSlice& s) { return t < s.utcStart; });
    return static_cast<size_t>(it - FSlices.begin()) - 1;
  }

 private:
  static constexpr int64_t kNoOffset = INT64_MIN;
  int64_t FWallStart = 0, FWallEnd = 0, FUtcStart = 0, FUtcEnd = 0, FOpenMinutes = 0;
  std::vector<THourSlice> FSlices;
  std::vector<TWeek> FWeeks;
  std::vector<int64_t> FOffsetByHour;
};

// The stored local time of a booking, to the whole minute.
int64_t StoredMinute(std::string_view text) {
  return FloorDiv(FieldAsDateTime(text).ms, kMinuteMs) * kMinuteMs;
}

}  // namespace

// The reservations that touch the range, as the range listing reads them
// (store/DataBaseReservations.cpp); only what the report counts.
#define REPORTS_USAGE_PART                                                                      \
  "SELECT R.item_id, R.user_id, R.start_datetime, R.end_datetime FROM Reservations AS R WHERE " \
  "R.disable = 0 AND R.table_id = :TABLE_ID AND R.start_datetime <= :END_DATETIME AND "         \
  "R.end_datetime >= :START_DATETIME AND "
const char* const TDataBaseModule::kReportsUsageSelectSQL =
    REPORTS_USAGE_PART KAVRENO_RESERVATION_SPAN_CLASS
    " = 0 AND R.start_datetime >= :FROM_SHORT UNION ALL " REPORTS_USAGE_PART
        KAVRENO_RESERVATION_SPAN_CLASS
    " = 1 AND R.start_datetime >= :FROM_MONTH UNION ALL " REPORTS_USAGE_PART
        KAVRENO_RESERVATION_SPAN_CLASS " >= 2;";
#undef REPORTS_USAGE_PART

const char* const TDataBaseModule::kReportsAttendanceRecordsSQL =
    "SELECT changed_at, \"after\" IS NOT NULL AND IFNULL(CAST(json_extract(\"after\", "
    "'$.clock_status') AS INTEGER), 0) <> 0 FROM history.\"History\" WHERE resource = "
    "'attendance' AND record_id = :USER_ID AND changed_at < :BEFORE ORDER BY changed_at, "
    "history_id;";

int TDataBaseModule::ReportsUsageGet(const TUsageReportQuery& report, std::string& strJSON) {
  strJSON.clear();
  try {
    TStatement table(FConnection, "SELECT 1 FROM ReservationTables WHERE table_id = :TABLE_ID;");
    table.BindInt("TABLE_ID", report.tableId);
    if (!table.Step()) return 404;
    table.Reset();

    const int64_t firstDay = report.startDate.ms;
    const int64_t endDay = report.endDate.ms + kDayMs;  // the midnight after the range
    std::set<int64_t> closedDays;
    {
      TStatement days(FConnection,
                      "SELECT calendar_date FROM Calendar WHERE calendar_date BETWEEN :START_DATE "
                      "AND :END_DATE;");
      days.BindText("START_DATE", DateToStoreText(report.startDate));
      days.BindText("END_DATE", DateToStoreText(report.endDate));
      while (days.Step()) {
        try {
          closedDays.insert(FieldAsDateTime(days.ColumnTextView(0)).ms);
        } catch (const EConvertError&) {
        }
      }
    }
    TRangeClock clock(firstDay, endDay, closedDays, report.openStartMinute, report.openEndMinute);
    const std::vector<THourSlice>& slices = clock.Slices();
    std::vector<TWeek>& weeks = clock.Weeks();

    std::vector<TItemUse> items;
    std::unordered_map<int64_t, size_t> itemIndex;
    {
      TStatement list(FConnection,
                      "SELECT item_id, item_name, disable FROM Items WHERE table_id = :TABLE_ID "
                      "ORDER BY view_no;");
      list.BindInt("TABLE_ID", report.tableId);
      while (list.Step()) {
        TItemUse item;
        item.itemId = list.ColumnInt(0);
        item.name = list.ColumnIsNull(1) ? std::string() : list.ColumnText(1);
        item.disabled = list.ColumnInt(2) != 0;
        item.ofTable = true;
        itemIndex.emplace(item.itemId, items.size());
        items.push_back(std::move(item));
      }
    }
    std::unordered_map<int64_t, TPersonUse> people;
    int64_t grid[7][24] = {};

    // A margin of a day on each side: the stored times are local, and the
    // exact test below is made in UTC.
    TStatement& rows = FReportsUsageSelect;
    rows.Reset();
    TResetOnExit reset(rows);
    rows.ClearBindings();
    rows.BindInt("TABLE_ID", report.tableId);
    rows.BindText("START_DATETIME", DateToStoreText(TDateTime{firstDay - kDayMs}));
    rows.BindText("END_DATETIME", DateToStoreText(TDateTime{endDay + kDayMs}));
    rows.BindText("FROM_SHORT",
                  DateToStoreText(TDateTime{firstDay - (1 + kReservationShortSpanDays) * kDayMs}));
    rows.BindText("FROM_MONTH",
                  DateToStoreText(TDateTime{firstDay - (1 + kReservationMonthSpanDays) * kDayMs}));
    while (rows.Step()) {
      int64_t start = 0, end = 0;
      try {
        start = clock.ToUTC(StoredMinute(rows.ColumnTextView(2)));
        end = clock.ToUTC(StoredMinute(rows.ColumnTextView(3)));
      } catch (const EConvertError&) {
        continue;  // a stored time that does not read counts nowhere
      }
      if (end < start || start >= clock.UtcEnd() || end <= clock.UtcStart()) continue;
      start = std::max(start, clock.UtcStart());
      end = std::min(end, clock.UtcEnd());

      const int64_t itemId = rows.ColumnInt(0);
      auto [at, added] = itemIndex.emplace(itemId, items.size());
      if (added) items.push_back({itemId, {}, false, false, 0, 0, 0});
      TItemUse& item = items[at->second];
      TPersonUse& person = people[rows.ColumnInt(1)];
      size_t s = clock.SliceAt(start);
      ++item.bookings;
      ++person.bookings;
      ++weeks[slices[s].week].bookings;
      for (; s < slices.size() && slices[s].utcStart < end; ++s) {
        const THourSlice& slice = slices[s];
        const int64_t minutes =
            (std::min(end, slice.utcEnd) - std::max(start, slice.utcStart)) / kMinuteMs;
        grid[slice.weekday][slice.hour] += minutes;
        weeks[slice.week].minutes += minutes;
        item.minutes += minutes;
        person.minutes += minutes;
        const int64_t open = std::min(end, slice.openEnd) - std::max(start, slice.openStart);
        if (open > 0) item.openMinutes += open / kMinuteMs;
      }
    }
    rows.Reset();

    std::vector<std::pair<int64_t, TPersonUse>> top(people.begin(), people.end());
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
      if (a.second.minutes != b.second.minutes) return a.second.minutes > b.second.minutes;
      if (a.second.bookings != b.second.bookings) return a.second.bookings > b.second.bookings;
      return a.first < b.first;
    });
    if (top.size() > kReportsTopPeople) top.resize(kReportsTopPeople);

    TJSONWriterPack writer;
    writer.BeginObject();
    writer.Key("table_id");
    writer.Int(report.tableId);
    writer.Key("start_date");
    writer.String(DateToStoreText(report.startDate));
    writer.Key("end_date");
    writer.String(DateToStoreText(report.endDate));
    writer.Key("open");
    writer.String(ClockText(report.openStartMinute) + "-" + ClockText(report.openEndMinute));
    writer.Key("open_minutes");
    writer.Int(clock.OpenMinutes());
    writer.Key("usage");
    writer.BeginArray();
    TStatement itemName(FConnection, "SELECT item_name FROM Items WHERE item_id = :ITEM_ID;");
    for (TItemUse& item : items) {
      // An item out of use, or of another table, appears only when it was
      // booked in the range, so that the sums of the report agree.
      if ((!item.ofTable || item.disabled) && item.bookings == 0) continue;
      writer.BeginObject();
      writer.Key("item_id");
      writer.Int(item.itemId);
      writer.Key("item_name");
      if (!item.ofTable) {
        itemName.BindInt("ITEM_ID", item.itemId);
        if (itemName.Step() && !itemName.ColumnIsNull(0)) item.name = itemName.ColumnText(0);
        itemName.Reset();
      }
      writer.String(item.name);
      writer.Key("disable");
      writer.Int(item.disabled ? 1 : 0);
      writer.Key("bookings");
      writer.Int(item.bookings);
      writer.Key("booked_minutes");
      writer.Int(item.minutes);
      writer.Key("open_minutes");
      writer.Int(clock.OpenMinutes());
      writer.Key("booked_open_minutes");
      writer.Int(item.openMinutes);
      writer.Key("share");
      if (clock.OpenMinutes() > 0)
        writer.Double(static_cast<double>(item.openMinutes) /
                      static_cast<double>(clock.OpenMinutes()));
      else
        writer.Null();
      writer.EndObject();
    }
    writer.EndArray();
    writer.Key("weekday_hours");
    writer.BeginArray();
    for (const auto& day : grid) {
      writer.BeginArray();
      for (int64_t minutes : day) writer.Int(minutes);
      writer.EndArray();
    }
    writer.EndArray();
    writer.Key("weeks");
    writer.BeginArray();
    for (const TWeek& week : weeks) {
      writer.BeginObject();
      writer.Key("week");
      writer.String(week.name);
      writer.Key("start_date");
      writer.String(DateToStoreText(TDateTime{week.firstDay}));
      writer.Key("end_date");
      writer.String(DateToStoreText(TDateTime{week.lastDay}));
      writer.Key("bookings");
      writer.Int(week.bookings);
      writer.Key("booked_minutes");
      writer.Int(week.minutes);
      writer.EndObject();
    }
    writer.EndArray();
    writer.Key("people");
    writer.BeginArray();
    TStatement userName(FConnection, "SELECT user_name FROM Users WHERE user_id = :USER_ID;");
    for (const auto& [userId, use] : top) {
      writer.BeginObject();
      writer.Key("user_id");
      writer.Int(userId);
      writer.Key("user_name");
      userName.BindInt("USER_ID", userId);
      writer.String(userName.Step() && !userName.ColumnIsNull(0) ? userName.ColumnText(0)
                                                                 : std::string());
      userName.Reset();
      writer.Key("bookings");
      writer.Int(use.bookings);
      writer.Key("booked_minutes");
      writer.Int(use.minutes);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    strJSON = writer.TakeJSONString();
    return 200;
  } catch (...) {
    strJSON.clear();
    return FailureStatus();
  }
}

}  // namespace kavreno
