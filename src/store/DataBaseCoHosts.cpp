// Co-hosts: other servers of this kind, registered by a display name, a host
// and a port. The list is read whole (disable is never looked at), and two
// lookups serve the relay: the address of one co-host, and whether a caller is
// registered.

#include <sqlite3.h>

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
  static const TParamTypes types = {{"HOST_NAME", TMemberType::Text},
                                    {"HOST_HOST", TMemberType::Text}};
  return types;
}

// A host the relay may contact: a host name or an IPv4 address, written
// with letters, digits, hyphens and dots only, in labels of 1 to 63
// characters, 253 at most in all. Nothing else (no user part, port, path or
// blank) can come along into the relay's request.
bool IsCoHostHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

bool IsCoHostPort(int64_t port) {
  return port >= 1 && port <= 65535;
}

// The detail naming the first member of the body's co-hosts that the relay
// could not use; "" when every one passes (or the body is left to the batch
// routine to refuse). Throws EJSONParseError as the batch routine does.
std::string UnusableCoHostMember(std::string_view body) {
  std::string detail;
  TJSONReaderPack reader(body);
  const auto result = reader.ReadArrayMember(kArrayKey, [&](TJSONRow& row) {
    for (const TJSONMember& member : row) {
      const TJSONMemberValue& value = member.value;
      const bool scalar = value.kind == TJSONMemberValue::Kind::Scalar;
      if (SameTextASCII(member.key, "host_host") &&
          !(scalar && value.scalar.kind == TJSONScalar::Kind::String &&
            IsCoHostHost(value.scalar.text)))
        detail =
            "host_host must be a host name (letters, digits, hyphens and dots) or an IPv4 "
            "address.";
      else if (SameTextASCII(member.key, "host_port") &&
               !(scalar && value.scalar.kind == TJSONScalar::Kind::Int &&
                 IsCoHostPort(value.scalar.integer)))
        detail = "host_port must be an integer from 1 to 65535.";
      if (!detail.empty()) return false;
    }
    return true;
  });
  return result == TJSONReaderPack::TArrayRead::Ok ? detail : std::string();
}

}  // namespace

const char* const TDataBaseModule::kCoHostsSelectSQL =
    "SELECT host_id, host_name FROM CoHosts ORDER BY view_no;";

const char* const TDataBaseModule::kCoHostsSelectFromHostIdSQL =
    "SELECT host_id, host_name, host_host, host_port FROM CoHosts WHERE host_id = :HOST_ID;";

const char* const TDataBaseModule::kCoHostsSelectFromHostURLSQL =
    "SELECT host_id, host_name, host_host, host_port FROM CoHosts WHERE host_host = :host_host "
    "AND host_port = :host_port;";

int TDataBaseModule::CoHostsGetWithoutUrl(std::string& strJSON) {
  return QueryToJSON(FCoHostsSelect, kArrayKey, strJSON);
}

int TDataBaseModule::CoHostsGet(std::string& strJSON) {
  TStatement query(FConnection, kCoHostsSelectWithUrl);
  return QueryToJSON(query, kArrayKey, strJSON);
}

int TDataBaseModule::CoHostsPost(std::string_view strJSON) {
  if (std::string detail = UnusableCoHostMember(strJSON); !detail.empty()) {
    FProblemDetail = std::move(detail);
    return 400;
  }
  TStatement query(FConnection, kCoHostsInsert);
  return BatchInsert(query, strJSON, kArrayKey, CoHostTypes());
}

int TDataBaseModule::CoHostsPut(std::string_view strJSON) {
  if (std::string detail = UnusableCoHostMember(strJSON); !detail.empty()) {
    FProblemDetail = std::move(detail);
    return 400;
  }
  TStatement query(FConnection, kCoHostsUpdate);
  return BatchUpdate(query, strJSON, kArrayKey, CoHostTypes());
}

int TDataBaseModule::CoHostsPutOrder(std::string_view strJSON) {
  return ReorderRows("CoHosts", "host_id", kArrayKey, strJSON);
}

int TDataBaseModule::CoHostsErase(int hostId) {
  return EraseRow("CoHosts", "host_id", hostId);
}

TDateTime TDataBaseModule::CoHostsLastModified() {
  return ReadLastModified("CoHosts");
}

std::optional<TCoHostAddress> TDataBaseModule::CoHostGetAddress(int hostId) {
  TResetOnExit reset(FCoHostsSelectFromHostId);
  FCoHostsSelectFromHostId.BindInt("HOST_ID", hostId);
  if (!FCoHostsSelectFromHostId.Step()) return std::nullopt;
  TCoHostAddress address;
  sqlite3_stmt* s = FCoHostsSelectFromHostId.Handle();
  const std::string host = FCoHostsSelectFromHostId.ColumnText(2);
  if (sqlite3_column_type(s, 2) == SQLITE_TEXT && IsCoHostHost(host) &&
      sqlite3_column_type(s, 3) == SQLITE_INTEGER && IsCoHostPort(sqlite3_column_int64(s, 3))) {
    address.host = host;
    address.port = static_cast<uint16_t>(sqlite3_column_int64(s, 3));
  }
  return address;
}

bool TDataBaseModule::CoHostsExists(std::string_view hostIP, int hostPort) {
  TResetOnExit reset(FCoHostsSelectFromHostURL);
  FCoHostsSelectFromHostURL.BindText("host_host", std::string(hostIP));
  FCoHostsSelectFromHostURL.BindInt("host_port", hostPort);
  return FCoHostsSelectFromHostURL.Step();
}

}  // namespace kavreno
