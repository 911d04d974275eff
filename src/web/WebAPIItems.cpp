// Endpoints of /v0/items and /v0/items/order. Every endpoint but the reorder
// names the reservation table in the query (table_id).

#include <string>

#include "web/Endpoint.h"
#include "web/WebAPI.h"

namespace kavreno {

// with_disable selects the listing, so it is converted before the conditional
// check (table_id only after it): 1 lists the disabled items too, any other
// integer answers 400.
void TWebAPIModule::WebAPIModuleItemsGetAction(const TWebRequest& request, TWebResponse& response) {
  auto choose = [this, &request]() -> TReadChoice {
    if (HasQueryKey(request, "with_disable")) {
      if (QueryInt(request, "with_disable") != 1) return TReadChoice::Answer(400);
      return {[this, &request](std::string& strJSON) {
        return FDataBaseModule.ItemsGetWithDisable(QueryInt(request, "table_id"), strJSON);
      }};
    }
    return {[this, &request](std::string& strJSON) {
      return FDataBaseModule.ItemsGet(QueryInt(request, "table_id"), strJSON);
    }};
  };
  ReadPattern(FDataBaseModule, request, response, &TDataBaseModule::ItemsLastModified, {"table_id"},
              TReadChooser(choose));
}

void TWebAPIModule::WebAPIModuleItemsPostAction(const TWebRequest& request,
                                                TWebResponse& response) {
  WritePattern(request, response, {"table_id"}, TAnswerForm::JSON, [&](const std::string& body) {
    return FDataBaseModule.ItemsPost(QueryInt(request, "table_id"), body);
  });
}

void TWebAPIModule::WebAPIModuleItemsPutAction(const TWebRequest& request, TWebResponse& response) {
  WritePattern(request, response, {"table_id"}, TAnswerForm::Empty, [&](const std::string& body) {
    return FDataBaseModule.ItemsPut(QueryInt(request, "table_id"), body);
  });
}

void TWebAPIModule::WebAPIModuleItemsDeleteAction(const TWebRequest& request,
                                                  TWebResponse& response) {
  DeletePattern(request, response, {"table_id", "item_id"}, [&] {
    return FDataBaseModule.ItemsErase(QueryInt(request, "table_id"), QueryInt(request, "item_id"));
  });
}

// Takes no table_id: the listed items may belong to any table.
void TWebAPIModule::WebAPIModuleItemsPutOrderAction(const TWebRequest& request,
                                                    TWebResponse& response) {
  WritePattern(request, response, {}, TAnswerForm::Empty,
               [&](const std::string& body) { return FDataBaseModule.ItemsPutOrder(body); });
}

}  // namespace kavreno
