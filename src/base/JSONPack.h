#pragma once
// TJSONWriterPack writes every JSON text the server produces; TJSONReaderPack
// walks every JSON body it reads, forward only. Neither is shared between
// threads: each operation makes its own and drops it at its end.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"
#include "base/Text.h"

namespace kavreno {

// Indented JSON (4 spaces a level). Strings escape the quote, the backslash,
// control characters (short forms for \b \t \n \f \r, \u00XX otherwise) and
// U+0085, U+2028, U+2029; every other character is written as it is.
// The caller keeps the calls balanced; Key() is needed before each value
// inside an object.
class TJSONWriterPack {
 public:
  // reserve: the bytes the text is expected to reach (at least 256 are kept).
  explicit TJSONWriterPack(size_t reserve = 0);
  ~TJSONWriterPack();
  TJSONWriterPack(const TJSONWriterPack&) = delete;
  TJSONWriterPack& operator=(const TJSONWriterPack&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view value);  // value must be UTF-8
  void Int(int64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();
  // ISO 8601 with milliseconds and the local offset (LocalToISO8601).
  void DateTime(TDateTime local);
  // A value that is already JSON text (one complete value, e.g. an object
  // that SQLite's json_object wrote), written as it stands. Only for text
  // the server made itself: nothing is checked.
  void RawValue(std::string_view json);
  // Closes every object and array still open.
  void EndAll();

  // The text written so far.
  std::string ToJSONString() const;
  // The text written so far, moved out instead of copied (a listing can be
  // tens of kilobytes); the writer starts over as a new one.
  std::string TakeJSONString();

 private:
  void BeforeValue();
  void Newline();

  std::string FStringBuilder;
  struct Level {
    bool isObject;
    int count;
  };
  std::vector<Level> FStack;
  bool FAfterKey = false;
};

// One scalar JSON value as read from a body.
struct TJSONScalar {
  enum class Kind { Null, Bool, Int, Real, String, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;  // also set for Real values that are whole numbers
  double real = 0;
  std::string text;  // String: the decoded text; Int/Real: the number as written
};

// A member of an element object: a scalar, or an array of scalars (kind
// Array). A nested object, or an array holding containers, has kind Other.
struct TJSONMemberValue {
  enum class Kind { Scalar, Array, Other };
  Kind kind = Kind::Scalar;
  TJSONScalar scalar;
  std::vector<TJSONScalar> items;
};

struct TJSONMember {
  std::string key;
  TJSONMemberValue value;
};
using TJSONRow = std::vector<TJSONMember>;

// Reads a body forward: malformed JSON is found while walking, so callers can
// tell a body that breaks before the part they need from one that breaks in it.
//
// What one body can make the reader hold is bounded: at most kMaxElements
// elements in the array (objects or ids), kMaxMembers members in one element,
// kMaxElements scalars in one member's array; beyond that the read ends with
// TooLarge. Texts inside the elements (keys and strings) must be valid UTF-8
// without U+0000: an escape of a lone surrogate ("\udc00") or of U+0000 ends
// the read with BadElement.
class TJSONReaderPack {
 public:
  static constexpr size_t kMaxElements = 10'000;
  static constexpr size_t kMaxMembers = 64;

  // strJSON is read in place: it must outlive the reader.
  explicit TJSONReaderPack(std::string_view strJSON);
  ~TJSONReaderPack();
  TJSONReaderPack(const TJSONReaderPack&) = delete;
  TJSONReaderPack& operator=(const TJSONReaderPack&) = delete;

  enum class TArrayRead {
    Ok,          // every element was an object and was read
    NoMember,    // no root member of that name (root not an object, empty body)
    NotArray,    // the member's value is not an array
    BadElement,  // an element is not an object, or the text breaks inside the array
    TooLarge,    // more elements, members or member items than the bounds allow
  };

  // Walks the root object to its first member whose key equals arrayKey
  // without regard to ASCII case, then reads each element of its array as one
  // TJSONRow (members in body order) and hands it to onRow, which may return
  // false to stop early (result Ok). Text after the array is not examined.
  // Throws EJSONParseError when the text is malformed (or not JSON at all)
  // before that member is reached; an empty or blank body gives NoMember.
  // With BadElement, onRow may already have had the elements before the
  // failing one: a caller that must not act on part of a body acts only after
  // the result is Ok. Invalid UTF-8 counts as malformed text.
  TArrayRead ReadArrayMember(std::string_view arrayKey,
                             const std::function<bool(TJSONRow&)>& onRow);

  // For reorder bodies: reads the array member arrayKey (case-blind) as a
  // list of 32-bit integers. Returns false for anything else: malformed JSON,
  // no member, not an array, an element that is not an integer.
  bool ReadIntegerArray(std::string_view arrayKey, std::vector<int64_t>& ids);

 private:
  std::string_view FText;
};

// The whole text is one JSON value (blanks around it allowed), valid UTF-8.
bool IsJSONText(std::string_view text);

}  // namespace kavreno
