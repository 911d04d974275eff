#pragma once
// The failures that leave an operation as exceptions rather than statuses.

#include <stdexcept>
#include <string>

namespace kavreno {

// The one kind of failure that escapes a data-module operation or an endpoint
// instead of becoming a status code: a failed last-modified read, a request
// body that is malformed before its array member, a query value that does not
// convert. The web frame answers it with the internal-error page (500).
class EApplicationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not in the form a converter expects (integer, date-time).
class EConvertError : public EApplicationError {
 public:
  using EApplicationError::EApplicationError;
};

// Malformed JSON, found while walking a document.
class EJSONParseError : public EApplicationError {
 public:
  using EApplicationError::EApplicationError;
};

}  // namespace kavreno
