#include "web/WebTypes.h"

#include "base/Text.h"

namespace kavreno {

std::optional<std::string> TWebRequest::QueryField(std::string_view name) const {
  for (const auto& [fieldName, value] : queryFields)
    if (SameTextASCII(fieldName, name)) return value;
  return std::nullopt;
}

std::string TWebRequest::Header(std::string_view name) const {
  for (const auto& [headerName, value] : headers)
    if (SameTextASCII(headerName, name)) return value;
  return {};
}

void TWebResponse::SetHeader(std::string_view name, std::string value) {
  for (auto& [headerName, headerValue] : headers)
    if (SameTextASCII(headerName, name)) {
      headerValue = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string TWebResponse::Header(std::string_view name) const {
  for (const auto& [headerName, value] : headers)
    if (SameTextASCII(headerName, name)) return value;
  return {};
}

}  // namespace kavreno
