// The calendar feed of /v0/reservations.ics: what calendar applications
// subscribe to. They poll it and send no Origin and no JSON Accept, so it is a
// read with the steps of the read pattern but its own media type.

#include <optional>
#include <string>

#include "base/Errors.h"
#include "web/Digest.h"
#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

namespace {

// The key's value as an integer; nullopt when absent. Throws EConvertError.
std::optional<int32_t> OptionalQueryInt(const TWebRequest& request, std::string_view name) {
  if (!HasQueryKey(request, name)) return std::nullopt;
  return QueryInt(request, name);
}

}  // namespace

void TWebAPIModule::WebAPIModuleReservationsFeedGetAction(const TWebRequest& request,
                                                          TWebResponse& response) {
  // One read transaction: the feed and its ETag belong to one state.
  TTransaction snapshot(FDataBaseModule.DatabaseConnection());
  // The feed shows item, user and table names besides the reservations, and
  // its range follows today's date: each of them makes a new ETag.
  const TDateTime today = NowLocal();
  std::string validators = request.query;
  for (TStampRead stamp :
       {&TDataBaseModule::ReservationsLastModified, &TDataBaseModule::ItemsLastModified,
        &TDataBaseModule::UsersLastModified, &TDataBaseModule::ReservationTablesLastModified})
    validators.append("|").append(StampText((FDataBaseModule.*stamp)()));
  validators.append("|").append(DateToStoreText(today));
  const std::string etag = SHA256Hex(validators);

  // Without a table the feed is one person's over every table.
  std::optional<int32_t> tableId, userId, itemId;
  try {
    tableId = OptionalQueryInt(request, "table_id");
    userId = OptionalQueryInt(request, "user_id");
    itemId = OptionalQueryInt(request, "item_id");
  } catch (const EConvertError&) {
    response.statusCode = 400;
    return;
  }
  if (!tableId && !userId) {
    response.statusCode = 400;
    return;
  }
  if (request.ifNoneMatch == etag) {
    response.statusCode = 304;
    return;
  }
  std::string ics;
  response.statusCode =
      tableId ? FDataBaseModule.ReservationsFeedGet(*tableId, userId, itemId, today, ics)
              : FDataBaseModule.ReservationsPersonFeedGet(*userId, itemId, today, ics);
  if (response.statusCode != 200) return;
  response.contentType = "text/calendar; charset=utf-8";
  response.SetHeader("ETag", etag);
  response.content = std::move(ics);
}

}  // namespace kavreno
