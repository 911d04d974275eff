#pragma once
// The extra indexes on Reservations that keep the cost of the range listing
// and of the last uses to the size of their answers, however many years of
// bookings lie behind them. The start-up check makes them on every file; a
// file without them gives the same answers, only slower. Readers of the file
// never see them: no table, column, trigger or stored value changes, and a
// server that does not know them keeps them current by itself.

#include <string>
#include <vector>

namespace kavreno {

// The span class of a reservation row, computed from its stored texts:
//   0  start and end begin with dates in canonical form ("yyyy-mm-dd" of a
//      day that exists, as date() writes it; date() alone passes "2025-02-30"
//      through) at most 1 day apart, or the end's date before the start's;
//   1  such dates 2 to 31 days apart;
//   2  dates further apart, and every row whose start or end does not begin
//      with a canonical date.
// A row of class 0 that touches a range beginning on date D starts on or
// after D - 1; one of class 1 on or after D - 31. The text is written the same
// in the index and in the queries: SQLite uses an index on an expression only
// where a query repeats that expression.
#define KAVRENO_RESERVATION_SPAN_CLASS                                                             \
  "(CASE WHEN date(julianday(substr(start_datetime, 1, 10))) = substr(start_datetime, 1, 10) AND " \
  "date(julianday(substr(end_datetime, 1, 10))) = substr(end_datetime, 1, 10) THEN CASE WHEN "     \
  "julianday(substr(end_datetime, 1, 10)) - julianday(substr(start_datetime, 1, 10)) <= 1 "        \
  "THEN 0 WHEN julianday(substr(end_datetime, 1, 10)) - julianday(substr(start_datetime, "         \
  "1, 10)) <= 31 THEN 1 ELSE 2 END ELSE 2 END)"

// Longest distance, in days, between the dates of a row of class 0 and of
// class 1.
inline constexpr int kReservationShortSpanDays = 1;
inline constexpr int kReservationMonthSpanDays = 31;

// The CREATE INDEX IF NOT EXISTS statements of the extra indexes, each
// standing alone (one that cannot be made leaves the others).
const std::vector<std::string>& ReservationIndexStatements();

}  // namespace kavreno
