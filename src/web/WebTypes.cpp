#include "web/WebTypes.h"

#include <algorithm>
#include <cctype>

namespace kavreno {

namespace {

bool SameTextASCIIView(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> TWebRequest::QueryField(std::string_view name) const {
  for (const auto& [fieldName, value] : queryFields)
    if (SameTextASCIIView(fieldName, name)) return value;
  return std::nullopt;
}

std::string TWebRequest::Header(std::string_view name) const {
  for (const auto& [headerName, value] : headers)
    if (SameTextASCIIView(headerName, name)) return value;
  return {};
}

void TWebResponse::SetHeader(std::string_view name, std::string value) {
  for (auto& [headerName, headerValue] : headers)
    if (SameTextASCIIView(headerName, name)) {
      headerValue = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string TWebResponse::Header(std::string_view name) const {
  for (const auto& [headerName, value] : headers)
    if (SameTextASCIIView(headerName, name)) return value;
  return {};
}

}  // namespace kavreno
