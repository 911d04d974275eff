// The attendance report: who of a board was in on which days of a month,
// worked out from the history's attendance records.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "store/DataBase.h"
#include "store/ReportClock.h"

namespace kavreno {

using namespace report;

namespace {

// A stay on the board: from a change to "in" to the change that ends it.
struct TStay {
  int64_t inWall = 0, inUtc = 0;
  int64_t outWall = 0, outUtc = 0;
  bool closed = false;  // false: no clock-out followed within a day
};

struct TDayAttendance {
  std::optional<int64_t> firstIn, lastOut;  // local wall ms
  int64_t ms = 0;
  bool noClockOut = false;
};

}  // namespace

int TDataBaseModule::ReportsAttendanceGet(int boardId, TDateTime month, TDateTime today,
                                          std::string& strJSON) {
  strJSON.clear();
  try {
    std::string boardName;
    {
      TStatement board(FConnection,
                       "SELECT board_name FROM Inoutboards WHERE board_id = :BOARD_ID;");
      board.BindInt("BOARD_ID", boardId);
      if (!board.Step()) return 404;
      boardName = board.ColumnIsNull(0) ? std::string() : board.ColumnText(0);
    }
    const TDateParts m = DecodeDateTime(month);
    const int64_t firstDay = EncodeDateTime({m.year, m.month, 1, 0, 0, 0, 0}).ms;
    const int64_t endDay = m.month == 12 ? EncodeDateTime({m.year + 1, 1, 1, 0, 0, 0, 0}).ms
                                         : EncodeDateTime({m.year, m.month + 1, 1, 0, 0, 0, 0}).ms;
    const int64_t todayDay = FloorDiv(today.ms, kDayMs) * kDayMs;

    // The first day the history holds whole. Records are only removed from
    // the oldest end: when the first record is gone, the day of the oldest
    // kept one may have lost records before it.
    int64_t knownFrom = todayDay;
    {
      TStatement oldest(FConnection,
                        "SELECT MIN(history_id), MIN(changed_at) FROM history.\"History\";");
      if (oldest.Step() && !oldest.ColumnIsNull(0) && !oldest.ColumnIsNull(1)) {
        const int64_t day = FloorDiv(FieldAsDateTime(oldest.ColumnTextView(1)).ms, kDayMs) * kDayMs;
        knownFrom = oldest.ColumnInt(0) == 1 ? day : day + kDayMs;
      }
    }

    struct TPerson {
      int64_t userId;
      std::string name;
    };
    std::vector<TPerson> people;
    {
      TStatement list(FConnection,
                      "SELECT A.user_id, U.user_name FROM Attendance AS A JOIN Users AS U ON "
                      "A.user_id = U.user_id WHERE A.board_id = :BOARD_ID AND U.disable = 0 "
                      "ORDER BY A.view_no, A.user_id;");
      list.BindInt("BOARD_ID", boardId);
      while (list.Step())
        people.push_back(
            {list.ColumnInt(0), list.ColumnIsNull(1) ? std::string() : list.ColumnText(1)});
    }

    TJSONWriterPack writer;
    writer.BeginObject();
    writer.Key("board_id");
    writer.Int(boardId);
    writer.Key("board_name");
    writer.String(boardName);
    char monthText[16];
    std::snprintf(monthText, sizeof monthText, "%04d-%02d", m.year, m.month);
    writer.Key("month");
    writer.String(monthText);
    writer.Key("known_from");
    writer.String(DateToStoreText(TDateTime{knownFrom}));
    writer.Key("people");
    writer.BeginArray();

    const int days = static_cast<int>((endDay - firstDay) / kDayMs);
    TStatement& records = FReportsAttendanceRecords;
    for (const TPerson& person : people) {
      // Every stay up to the day after the month, from the person's records
      // in the order they were made.
      std::vector<TStay> stays;
      records.Reset();
      TResetOnExit reset(records);
      records.ClearBindings();
      records.BindInt("USER_ID", person.userId);
      records.BindText("BEFORE", DateToStoreText(TDateTime{endDay + kDayMs}));
      bool in = false;
      while (records.Step()) {
        int64_t wall = 0;
        try {
          wall = FieldAsDateTime(records.ColumnTextView(0)).ms;
        } catch (const EConvertError&) {
          continue;
        }
        const bool nowIn = records.ColumnInt(1) != 0;
        if (nowIn && !in) {
          stays.push_back({wall, LocalToUTC(TDateTime{wall}).ms, 0, 0, false});
        } else if (!nowIn && in) {
          TStay& stay = stays.back();
          const int64_t utc = LocalToUTC(TDateTime{wall}).ms;
          // A stay of more than a day is a clock-out forgotten: its length
          // says nothing, so it counts no minutes.
          if (utc - stay.inUtc <= kDayMs) {
            stay.outWall = wall;
            stay.outUtc = utc;
            stay.closed = true;
          }
        }
        in = nowIn;
      }
      records.Reset();

      std::vector<TDayAttendance> month(static_cast<size_t>(days));
      auto dayIndex = [&](int64_t wall) { return FloorDiv(wall - firstDay, kDayMs); };
      for (const TStay& stay : stays) {
        const int64_t first = dayIndex(stay.inWall);
        if (first >= 0 && first < days) {
          TDayAttendance& d = month[static_cast<size_t>(first)];
          if (!d.firstIn || stay.inWall < *d.firstIn) d.firstIn = stay.inWall;
          if (!stay.closed) d.noClockOut = true;
        }
        if (!stay.closed) continue;
        const int64_t last = dayIndex(stay.outWall);
        if (last >= 0 && last < days) {
          TDayAttendance& d = month[static_cast<size_t>(last)];
          if (!d.lastOut || stay.outWall > *d.lastOut) d.lastOut = stay.outWall;
        }
        for (int64_t i = std::max<int64_t>(first, 0); i <= std::min<int64_t>(last, days - 1); ++i) {
          const int64_t from = LocalToUTC(TDateTime{firstDay + i * kDayMs}).ms;
          const int64_t to = LocalToUTC(TDateTime{firstDay + (i + 1) * kDayMs}).ms;
          const int64_t ms = std::min(stay.outUtc, to) - std::max(stay.inUtc, from);
          if (ms > 0) month[static_cast<size_t>(i)].ms += ms;
        }
      }

      int64_t daysIn = 0, minutesIn = 0, firstInSum = 0, firstInCount = 0, lastOutSum = 0,
              lastOutCount = 0;
      auto minuteOfDay = [](int64_t wall) {
        return (wall - FloorDiv(wall, kDayMs) * kDayMs) / kMinuteMs;
      };
      writer.BeginObject();
      writer.Key("user_id");
      writer.Int(person.userId);
      writer.Key("user_name");
      writer.String(person.name);
      std::string daysJSON;
      TJSONWriterPack dayWriter;
      dayWriter.BeginArray();
      for (int i = 0; i < days; ++i) {
        const int64_t day = firstDay + i * kDayMs;
        const TDayAttendance& d = month[static_cast<size_t>(i)];
        const bool known = day >= knownFrom && day <= todayDay;
        dayWriter.BeginObject();
        dayWriter.Key("date");
        dayWriter.String(DateToStoreText(TDateTime{day}));
        dayWriter.Key("known");
        dayWriter.Bool(known);
        dayWriter.Key("first_in");
        if (known && d.firstIn)
          dayWriter.DateTime(TDateTime{*d.firstIn});
        else
          dayWriter.Null();
        dayWriter.Key("last_out");
        if (known && d.lastOut)
          dayWriter.DateTime(TDateTime{*d.lastOut});
        else
          dayWriter.Null();
        dayWriter.Key("minutes_in");
        if (known)
          dayWriter.Int(d.ms / kMinuteMs);
        else
          dayWriter.Null();
        dayWriter.Key("no_clock_out");
        dayWriter.Bool(known && d.noClockOut);
        dayWriter.EndObject();
        if (!known) continue;
        if (d.ms > 0 || d.firstIn) ++daysIn;
        minutesIn += d.ms / kMinuteMs;
        if (d.firstIn) {
          firstInSum += minuteOfDay(*d.firstIn);
          ++firstInCount;
        }
        if (d.lastOut) {
          lastOutSum += minuteOfDay(*d.lastOut);
          ++lastOutCount;
        }
      }
      dayWriter.EndArray();
      writer.Key("days_in");
      writer.Int(daysIn);
      writer.Key("minutes_in");
      writer.Int(minutesIn);
      writer.Key("average_first_in");
      if (firstInCount)
        writer.String(ClockText(static_cast<int>((firstInSum + firstInCount / 2) / firstInCount)));
      else
        writer.Null();
      writer.Key("average_last_out");
      if (lastOutCount)
        writer.String(ClockText(static_cast<int>((lastOutSum + lastOutCount / 2) / lastOutCount)));
      else
        writer.Null();
      writer.Key("days");
      writer.RawValue(dayWriter.TakeJSONString());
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
