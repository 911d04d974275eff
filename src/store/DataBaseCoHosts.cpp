// Co-hosts: other servers of this kind, registered by a display name, a host
// and a port. The list is read whole (disable is never looked at), and two
// lookups serve the relay: the URL of one co-host, and whether a caller is
// registered.

#include "store/DataBase.h"

namespace kavreno {

namespace {

constexpr std::string_view kArrayKey = "co_hosts";

constexpr const char* kCoHostsSelectWithUrl =
    "SELECT host_id, host_name, host_host, host_port FROM CoHosts ORDER BY view_no;";

constexpr const char* kCoHostsInsert =
    "INSERT INTO "
    "CoHosts( host_name,  host_host,  host_port) "
    "VALUES (:host_name, :host_host, :host_port);";

constexpr const char* kCoHostsUpdate =
    "UPDATE CoHosts SET "
    "host_name = :host_name,  host_host = :host_host,  host_port = :host_port "
    "WHERE host_id = :host_id;";

// The names are text whatever their JSON type; host_port and host_id keep the
// type of their JSON value.
const TParamTypes& CoHostTypes() {
  static const TParamTypes types = {{"HOST_NAME", TParamType::Text},
                                    {"HOST_HOST", TParamType::Text}};
  return types;
}

// The lookups leave no statement open (and so no read lock held), also when
// they throw.
struct TResetOnExit {
  TStatement& query;
  ~TResetOnExit() { query.Reset(); }
};

}  // namespace

const char* const TDataBaseModule::SQLCoHostsSelect =
    "SELECT host_id, host_name FROM CoHosts ORDER BY view_no;";

const char* const TDataBaseModule::SQLCoHostsSelectFromHostId =
    "SELECT host_id, host_name, host_host, host_port FROM CoHosts WHERE host_id = :HOST_ID;";

const char* const TDataBaseModule::SQLCoHostsSelectFromHostURL =
    "SELECT host_id, host_name, host_host, host_port FROM CoHosts WHERE host_host = :host_host "
    "AND host_port = :host_port;";

int TDataBaseModule::CoHostsGetWithoutUrl(std::string& StrJSON) {
  return QueryToJSON(CoHostsSelect, kArrayKey, StrJSON);
}

int TDataBaseModule::CoHostsGet(std::string& StrJSON) {
  TStatement query(FConnection, kCoHostsSelectWithUrl);
  return QueryToJSON(query, kArrayKey, StrJSON);
}

int TDataBaseModule::CoHostsPost(std::string_view StrJSON) {
  TStatement query(FConnection, kCoHostsInsert);
  return BatchInsert(query, StrJSON, kArrayKey, CoHostTypes());
}

int TDataBaseModule::CoHostsPut(std::string_view StrJSON) {
  TStatement query(FConnection, kCoHostsUpdate);
  return BatchUpdate(query, StrJSON, kArrayKey, CoHostTypes());
}

int TDataBaseModule::CoHostsPutOrder(std::string_view StrJSON) {
  return ReorderRows("CoHosts", "host_id", kArrayKey, StrJSON);
}

int TDataBaseModule::CoHostsErase(int HostId) {
  return EraseRow("CoHosts", "host_id", HostId);
}

TDateTime TDataBaseModule::CoHostsLastModified() {
  return ReadLastModified("CoHosts");
}

// The port is written as the column holds it: an integer in decimal; a text
// that a client stored there stays text and makes a URL that no relay can use.
std::string TDataBaseModule::CoHostGetURL(int HostId) {
  TResetOnExit reset{CoHostsSelectFromHostId};
  CoHostsSelectFromHostId.BindInt("HOST_ID", HostId);
  if (!CoHostsSelectFromHostId.Step()) return {};
  return "http://" + CoHostsSelectFromHostId.ColumnText(2) + ":" +
         CoHostsSelectFromHostId.ColumnText(3);
}

bool TDataBaseModule::CoHostsExists(std::string_view HostIP, int HostPort) {
  TResetOnExit reset{CoHostsSelectFromHostURL};
  CoHostsSelectFromHostURL.BindText("host_host", std::string(HostIP));
  CoHostsSelectFromHostURL.BindInt("host_port", HostPort);
  return CoHostsSelectFromHostURL.Step();
}

}  // namespace kavreno
