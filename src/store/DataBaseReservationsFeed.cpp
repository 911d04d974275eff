// The calendar feeds: a reservation table's reservations around today, or one
// person's over every table, as an iCalendar text that calendar applications
// subscribe to. A bulk is one event naming all of its items, as the pages show
// it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ICalendar.h"
#include "store/DataBase.h"
#include "store/ReservationIndexes.h"

namespace kavreno {

namespace {

constexpr int64_t kDayMs = 86400000;

// The rows of the feed's range, read in three parts by span class as the
// range listing reads them (store/DataBaseReservations.cpp), so that the
// feed's cost follows its range and not the table's history.
#define RESERVATIONS_FEED_PART                                                                    \
  "SELECT R.reservation_id, R.bulk_id, R.item_id, I.item_name, R.user_id, U.user_name, "          \
  "R.start_datetime, R.end_datetime, R.reservation_desc, R.create_datetime, R.modified_datetime " \
  "FROM Reservations AS R JOIN Users AS U ON R.user_id = U.user_id LEFT JOIN Items AS I ON "      \
  "I.item_id = R.item_id WHERE R.disable = 0 AND R.table_id = :TABLE_ID AND R.start_datetime <= " \
  ":END_DATETIME AND R.end_datetime >= :START_DATETIME AND "

enum { kId, kBulk, kItem, kItemName, kUser, kUserName, kStart, kEnd, kDesc, kCreated, kModified };

std::optional<TDateTime> StoredDateTime(TStatement& query, int col) {
  if (query.ColumnIsNull(col)) return std::nullopt;
  try {
    return FieldAsDateTime(query.ColumnText(col));
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// One event: a reservation of its own, or a whole bulk. Date-times are local.
struct TFeedEvent {
  bool bulk = false;
  int64_t id = 0;  // reservation_id, or bulk_id
  std::vector<std::pair<int64_t, std::string>> items;
  int64_t userId = 0;
  std::string userName;
  TDateTime start, end;
  std::string description;
  std::optional<TDateTime> created, modified;
  std::string tableName;  // set only where the feed spans several tables

  std::string ItemNames() const {
    std::string names;
    for (const auto& [itemId, name] : items) {
      if (!names.empty()) names += ", ";
      if (name.empty())
        names.append("#").append(std::to_string(itemId));
      else
        names += name;
    }
    return names;
  }
};

// Unique within a server as reservation ids are (never reused), and across
// servers unless two of them stored the same id in the same second.
std::string EventUID(const TFeedEvent& e) {
  std::string uid = e.bulk ? "bulk-" : "reservation-";
  uid.append(std::to_string(e.id));
  if (e.created) {
    const TDateParts p = DecodeDateTime(*e.created);
    char created[64];
    std::snprintf(created, sizeof created, "-%04d%02d%02dT%02d%02d%02d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second);
    uid += created;
  }
  return uid.append("@kavreno");
}

void WriteEvent(TICalendarWriter& ics, const TFeedEvent& e, TDateTime fallbackStampUTC) {
  ics.Property("BEGIN", "VEVENT");
  ics.Property("UID", EventUID(e));
  // Without a METHOD, DTSTAMP is when the event last changed in the store.
  const std::optional<TDateTime> changed = e.modified ? e.modified : e.created;
  const TDateTime stamp = changed ? LocalToUTC(*changed) : fallbackStampUTC;
  ics.UTCDateTime("DTSTAMP", stamp);
  if (e.created) ics.UTCDateTime("CREATED", LocalToUTC(*e.created));
  ics.UTCDateTime("LAST-MODIFIED", stamp);
  const TDateTime startUTC = LocalToUTC(e.start);
  const TDateTime endUTC = LocalToUTC(e.end);
  ics.UTCDateTime("DTSTART", startUTC);
  // DTEND must lie after DTSTART; an event without it lasts no time.
  if (endUTC.ms / 1000 > startUTC.ms / 1000) ics.UTCDateTime("DTEND", endUTC);
  const std::string items = e.ItemNames();
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on some chains of +.
  std::string summary = items;
  std::string description = e.userName;
  if (!e.description.empty()) {
    summary.append(": ").append(e.description);
    description.append("\n").append(e.description);
  }
  ics.Text("SUMMARY", summary);
  std::string location = items;
  if (!e.tableName.empty()) location.append(" (").append(e.tableName).append(")");
  ics.Text("LOCATION", location);
  ics.Text("DESCRIPTION", description);
  ics.Property("END", "VEVENT");
}

}  // namespace

const char* const TDataBaseModule::kReservationsFeedSelectSQL =
    RESERVATIONS_FEED_PART KAVRENO_RESERVATION_SPAN_CLASS
    " = 0 AND R.start_datetime >= :FROM_SHORT UNION ALL " RESERVATIONS_FEED_PART
        KAVRENO_RESERVATION_SPAN_CLASS
    " = 1 AND R.start_datetime >= :FROM_MONTH UNION ALL " RESERVATIONS_FEED_PART
        KAVRENO_RESERVATION_SPAN_CLASS " >= 2 ORDER BY 7, 1;";
#undef RESERVATIONS_FEED_PART

namespace {

struct TFeedTable {
  int64_t id = 0;
  std::string name;
  int64_t durationDays = 0;
};

// The table's row, or nullopt when there is none.
std::optional<TFeedTable> ReadFeedTable(TStatement& table, int64_t tableId) {
  table.Reset();
  table.BindInt("TABLE_ID", tableId);
  if (!table.Step()) return std::nullopt;
  TFeedTable found{tableId, table.ColumnIsNull(0) ? std::string() : table.ColumnText(0),
                   table.ColumnIsNull(1) ? 0 : table.ColumnInt(1)};
  table.Reset();
  return found;
}

// Appends the events of one table's feed range to events, keeping only those
// that pass keep(event).
template <typename TKeep>
void ReadFeedEvents(TStatement& select, const TFeedTable& table, TDateTime today,
                    std::vector<TFeedEvent>& events, TKeep keep) {
  const int64_t daysAhead =
      table.durationDays > 0
          ? std::min<int64_t>(table.durationDays, TDataBaseModule::kFeedDaysAheadDefault)
          : TDataBaseModule::kFeedDaysAheadDefault;
  const TDateParts p = DecodeDateTime(today);
  const TDateTime midnight = EncodeDateTime({p.year, p.month, p.day, 0, 0, 0, 0});
  const TDateTime from{midnight.ms - TDataBaseModule::kFeedDaysBack * kDayMs};
  const TDateTime to{midnight.ms + (daysAhead + 1) * kDayMs};

  select.Reset();
  TResetOnExit reset(select);
  select.ClearBindings();
  select.BindInt("TABLE_ID", table.id);
  select.BindText("START_DATETIME", DateTimeToStoreText(from));
  select.BindText("END_DATETIME", DateTimeToStoreText(to));
  select.BindText("FROM_SHORT",
                  DateToStoreText(TDateTime{from.ms - kReservationShortSpanDays * kDayMs}));
  select.BindText("FROM_MONTH",
                  DateToStoreText(TDateTime{from.ms - kReservationMonthSpanDays * kDayMs}));

  const size_t first = events.size();
  std::map<int64_t, size_t> bulkEvents;  // bulk_id -> index in events
  while (select.Step()) {
    TStatement& q = select;
    const std::optional<TDateTime> start = StoredDateTime(q, kStart);
    const std::optional<TDateTime> end = StoredDateTime(q, kEnd);
    if (!start || !end) continue;
    const int64_t bulkId = q.ColumnInt(kBulk);
    std::pair<int64_t, std::string> item{q.ColumnInt(kItem),
                                         q.ColumnIsNull(kItemName) ? "" : q.ColumnText(kItemName)};
    const std::optional<TDateTime> created = StoredDateTime(q, kCreated);
    const std::optional<TDateTime> modified = StoredDateTime(q, kModified);
    if (bulkId > 0) {
      auto found = bulkEvents.find(bulkId);
      if (found != bulkEvents.end()) {
        TFeedEvent& e = events[found->second];
        e.items.push_back(std::move(item));
        if (created && (!e.created || *created < *e.created)) e.created = created;
        if (modified && (!e.modified || *modified > *e.modified)) e.modified = modified;
        continue;
      }
      bulkEvents.emplace(bulkId, events.size());
    }
    TFeedEvent e;
    e.bulk = bulkId > 0;
    e.id = e.bulk ? bulkId : q.ColumnInt(kId);
    e.items.push_back(std::move(item));
    e.userId = q.ColumnInt(kUser);
    e.userName = q.ColumnIsNull(kUserName) ? std::string() : q.ColumnText(kUserName);
    e.start = *start;
    e.end = *end;
    e.description = q.ColumnIsNull(kDesc) ? std::string() : q.ColumnText(kDesc);
    e.created = created;
    e.modified = modified;
    events.push_back(std::move(e));
  }
  // A bulk is judged whole, with all of its items: filtered only once read.
  events.erase(std::remove_if(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
                              [&](const TFeedEvent& e) { return !keep(e); }),
               events.end());
}

std::string FeedText(const std::string& calendarName, const std::vector<TFeedEvent>& events,
                     TDateTime fallbackStamp) {
  TICalendarWriter ics;
  ics.Property("BEGIN", "VCALENDAR");
  ics.Property("VERSION", "2.0");
  std::string prodId = "-//Kavreno//Kavreno ";
  prodId.append(std::to_string(KAVRENO_VERSION_MAJOR))
      .append(".")
      .append(std::to_string(KAVRENO_VERSION_MINOR))
      .append(".")
      .append(std::to_string(KAVRENO_VERSION_PATCH))
      .append("//EN");
  ics.Property("PRODID", prodId);
  ics.Property("CALSCALE", "GREGORIAN");
  ics.Text("X-WR-CALNAME", calendarName);
  // Calendar applications that honour them ask again every quarter hour.
  ics.Property("REFRESH-INTERVAL;VALUE=DURATION", "PT15M");
  ics.Property("X-PUBLISHED-TTL", "PT15M");
  for (const TFeedEvent& e : events) WriteEvent(ics, e, fallbackStamp);
  ics.Property("END", "VCALENDAR");
  return ics.Take();
}

bool HasItem(const TFeedEvent& e, std::optional<int32_t> itemId) {
  return !itemId || std::any_of(e.items.begin(), e.items.end(),
                                [&](const auto& item) { return item.first == *itemId; });
}

constexpr const char* kFeedTableSQL =
    "SELECT table_name, duration_days FROM ReservationTables WHERE table_id = :TABLE_ID";

}  // namespace

int TDataBaseModule::ReservationsFeedGet(int tableId, std::optional<int32_t> userId,
                                         std::optional<int32_t> itemId, TDateTime today,
                                         std::string& strICS) {
  strICS.clear();
  try {
    TStatement tableSelect(FConnection, kFeedTableSQL);
    const std::optional<TFeedTable> table = ReadFeedTable(tableSelect, tableId);
    if (!table) return 404;
    std::vector<TFeedEvent> events;
    ReadFeedEvents(FReservationsFeedSelect, *table, today, events, [&](const TFeedEvent& e) {
      return (!userId || e.userId == *userId) && HasItem(e, itemId);
    });
    strICS = FeedText(table->name, events, ReservationsLastModified());
    return 200;
  } catch (...) {
    strICS.clear();
    return FailureStatus();
  }
}

int TDataBaseModule::ReservationsPersonFeedGet(int32_t userId, std::optional<int32_t> itemId,
                                               TDateTime today, std::string& strICS) {
  strICS.clear();
  try {
    TStatement user(FConnection, "SELECT user_name FROM Users WHERE user_id = :USER_ID");
    user.BindInt("USER_ID", userId);
    if (!user.Step()) return 404;
    const std::string userName = user.ColumnIsNull(0) ? std::string() : user.ColumnText(0);
    user.Reset();

    TStatement tables(FConnection,
                      "SELECT table_id, table_name, duration_days FROM ReservationTables WHERE "
                      "disable = 0 ORDER BY view_no, table_id");
    std::vector<TFeedTable> inUse;
    while (tables.Step())
      inUse.push_back({tables.ColumnInt(0), tables.ColumnIsNull(1) ? "" : tables.ColumnText(1),
                       tables.ColumnIsNull(2) ? 0 : tables.ColumnInt(2)});
    tables.Reset();

    // Each table is read over its own range (its duration_days), through the
    // table's index, as its own feed would be.
    std::vector<TFeedEvent> events;
    for (const TFeedTable& table : inUse) {
      const size_t first = events.size();
      ReadFeedEvents(FReservationsFeedSelect, table, today, events,
                     [&](const TFeedEvent& e) { return e.userId == userId && HasItem(e, itemId); });
      for (size_t i = first; i < events.size(); ++i) events[i].tableName = table.name;
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const TFeedEvent& a, const TFeedEvent& b) { return a.start < b.start; });
    strICS = FeedText(userName, events, ReservationsLastModified());
    return 200;
  } catch (...) {
    strICS.clear();
    return FailureStatus();
  }
}

}  // namespace kavreno
