#include "base/JSONPack.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/Errors.h"

namespace kavreno {

// ===========================================================================
// Writer

TJSONWriterPack::TJSONWriterPack(size_t reserve) {
  FStringBuilder.reserve(reserve > 256 ? reserve : 256);
}

TJSONWriterPack::~TJSONWriterPack() = default;

void TJSONWriterPack::Newline() {
  FStringBuilder += '\n';
  FStringBuilder.append(FStack.size() * 4, ' ');
}

void TJSONWriterPack::BeforeValue() {
  if (FAfterKey) {
    FAfterKey = false;
    return;
  }
  if (FStack.empty()) return;
  Level& level = FStack.back();
  if (level.count > 0) FStringBuilder += ',';
  ++level.count;
  Newline();
}

void TJSONWriterPack::BeginObject() {
  BeforeValue();
  FStringBuilder += '{';
  FStack.push_back(Level{true, 0});
}

void TJSONWriterPack::BeginArray() {
  BeforeValue();
  FStringBuilder += '[';
  FStack.push_back(Level{false, 0});
}

void TJSONWriterPack::EndObject() {
  if (FStack.empty()) return;
  const bool hadMembers = FStack.back().count > 0;
  FStack.pop_back();
  FAfterKey = false;
  if (hadMembers) Newline();
  FStringBuilder += '}';
}

void TJSONWriterPack::EndArray() {
  if (FStack.empty()) return;
  const bool hadItems = FStack.back().count > 0;
  FStack.pop_back();
  FAfterKey = false;
  if (hadItems) Newline();
  FStringBuilder += ']';
}

void TJSONWriterPack::EndAll() {
  while (!FStack.empty()) {
    if (FStack.back().isObject)
      EndObject();
    else
      EndArray();
  }
}

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t runStart = 0;
  const size_t n = text.size();
  auto flush = [&](size_t upTo) {
    if (upTo > runStart) out.append(text.data() + runStart, upTo - runStart);
  };
  auto unicodeEscape = [&](unsigned code) {
    const char esc[6] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xF],
                         kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
    out.append(esc, 6);
  };
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0xC2 && c != 0xE2) continue;
    if (c == 0xC2) {  // U+0085 is C2 85
      if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        flush(i);
        unicodeEscape(0x85);
        runStart = i + 2;
        ++i;
      }
      continue;
    }
    if (c == 0xE2) {  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9
      if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        flush(i);
        unicodeEscape(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        runStart = i + 3;
        i += 2;
      }
      continue;
    }
    flush(i);
    runStart = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      default:
        unicodeEscape(c);
        break;
    }
  }
  flush(n);
  out += '"';
}

}  // namespace

void TJSONWriterPack::Key(std::string_view name) {
  if (FStack.empty() || !FStack.back().isObject) return;
  Level& level = FStack.back();
  if (level.count > 0) FStringBuilder += ',';
  ++level.count;
  Newline();
  AppendEscaped(FStringBuilder, name);
  FStringBuilder.append(": ", 2);
  FAfterKey = true;
}

void TJSONWriterPack::String(std::string_view value) {
  BeforeValue();
  AppendEscaped(FStringBuilder, value);
}

void TJSONWriterPack::RawValue(std::string_view json) {
  BeforeValue();
  FStringBuilder += json;
}

void TJSONWriterPack::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  FStringBuilder.append(buf, static_cast<size_t>(r.ptr - buf));
}

void TJSONWriterPack::Double(double value) {
  BeforeValue();
  // JSON has no form for infinities and NaN.
  if (!std::isfinite(value)) {
    FStringBuilder.append("null", 4);
    return;
  }
  // The shortest text that reads back as the same double.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  FStringBuilder.append(buf, static_cast<size_t>(r.ptr - buf));
}

void TJSONWriterPack::Bool(bool value) {
  BeforeValue();
  if (value)
    FStringBuilder.append("true", 4);
  else
    FStringBuilder.append("false", 5);
}

void TJSONWriterPack::Null() {
  BeforeValue();
  FStringBuilder.append("null", 4);
}

void TJSONWriterPack::DateTime(TDateTime local) {
  BeforeValue();
  FStringBuilder += '"';
  AppendLocalISO8601(FStringBuilder, local);
  FStringBuilder += '"';
}

std::string TJSONWriterPack::ToJSONString() const {
  return FStringBuilder;
}

std::string TJSONWriterPack::TakeJSONString() {
  std::string text = std::move(FStringBuilder);
  FStringBuilder.clear();  // a moved-from string is only valid, not empty
  FStack.clear();
  FAfterKey = false;
  return text;
}

// ===========================================================================
// Reader

namespace {

void SetNumber(TJSONScalar& scalar, const char* str, size_t length) {
  scalar.text.assign(str, length);
  const char* end = str + length;
  if (scalar.text.find_first_of(".eE") == std::string::npos) {
    int64_t value = 0;
    const auto r = std::from_chars(str, end, value);
    if (r.ec == std::errc() && r.ptr == end) {
      scalar.kind = TJSONScalar::Kind::Int;
      scalar.integer = value;
      scalar.real = static_cast<double>(value);
      return;
    }
  }
  scalar.kind = TJSONScalar::Kind::Real;
  double real = 0;
  const auto r = std::from_chars(str, end, real);
  // The parser has checked the number's form and its range; a value too
  // small to represent reads as zero.
  if (r.ec != std::errc()) real = 0;
  scalar.real = real;
  // Whole numbers within the 64-bit range also carry their integer value.
  if (std::trunc(real) == real && real >= -9223372036854775808.0 && real < 9223372036854775808.0)
    scalar.integer = static_cast<int64_t>(real);
}

// A decoded text that may be stored: no U+0000, and no surrogate code point.
// The parser has already checked the body's bytes; an escape is the only way
// to either (a lone "\udc00" is decoded as the three bytes ED B0 80).
bool IsStorableText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c == 0xED && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
      return false;
  }
  return true;
}

// Follows the SAX events of one document and knows where it stands: at the
// root, inside the wanted member's array, inside element i. Returning false
// from an event ends the parse (the caller then reads Outcome()).
class TArrayHandler {
 public:
  using TArrayRead = TJSONReaderPack::TArrayRead;
  enum class Phase { Start, Root, MemberValue, Array, Done };

  // onRow set: the elements are objects read into rows.
  // ids set: the elements are integers read into the list.
  TArrayHandler(std::string_view key, const std::function<bool(TJSONRow&)>* onRow,
                std::vector<int64_t>* ids)
      : FKey(key), FOnRow(onRow), FIds(ids) {}

  Phase CurrentPhase() const { return FPhase; }
  TArrayRead Outcome() const { return FOutcome; }

  // --- rapidjson handler interface
  bool Null() { return Scalar(TJSONScalar{}); }
  bool Bool(bool b) {
    TJSONScalar s;
    s.kind = TJSONScalar::Kind::Bool;
    s.boolean = b;
    return Scalar(std::move(s));
  }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are unused.
  bool Int(int) { return Scalar(TJSONScalar{}); }
  bool Uint(unsigned) { return Scalar(TJSONScalar{}); }
  bool Int64(int64_t) { return Scalar(TJSONScalar{}); }
  bool Uint64(uint64_t) { return Scalar(TJSONScalar{}); }
  bool Double(double) { return Scalar(TJSONScalar{}); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    if (FSkipDepth > 0) return true;
    TJSONScalar s;
    SetNumber(s, str, length);
    return Scalar(std::move(s));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (FSkipDepth > 0) return true;
    if (FPhase == Phase::Array && !IsStorableText(std::string_view(str, length)))
      return Stop(TArrayRead::BadElement);
    TJSONScalar s;
    s.kind = TJSONScalar::Kind::String;
    s.text.assign(str, length);
    return Scalar(std::move(s));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (FSkipDepth > 0) return true;
    if (FPhase == Phase::Root) {
      if (SameTextASCII(std::string_view(str, length), FKey)) FPhase = Phase::MemberValue;
      return true;
    }
    if (FPhase == Phase::Array && FInElement) {
      if (!IsStorableText(std::string_view(str, length))) return Stop(TArrayRead::BadElement);
      if (FRow.size() >= TJSONReaderPack::kMaxMembers) return Stop(TArrayRead::TooLarge);
      FRow.emplace_back();
      FRow.back().key.assign(str, length);
    }
    return true;
  }
  bool StartObject() { return StartContainer(true); }
  bool EndObject(rapidjson::SizeType) { return EndContainer(); }
  bool StartArray() { return StartContainer(false); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(); }

 private:
  bool Stop(TArrayRead outcome) {
    FOutcome = outcome;
    FPhase = Phase::Done;
    return false;
  }

  bool Scalar(TJSONScalar&& s) {
    if (FSkipDepth > 0) return true;
    switch (FPhase) {
      case Phase::Start:
        return Stop(TArrayRead::NoMember);  // root is not an object
      case Phase::Root:
        return true;  // another member's value
      case Phase::MemberValue:
        return Stop(TArrayRead::NotArray);
      case Phase::Array:
        break;
      case Phase::Done:
        return false;
    }
    if (FIds) {
      if (s.kind != TJSONScalar::Kind::Int) return Stop(TArrayRead::BadElement);
      if (FIds->size() >= TJSONReaderPack::kMaxElements) return Stop(TArrayRead::TooLarge);
      FIds->push_back(s.integer);
      return true;
    }
    if (!FInElement) return Stop(TArrayRead::BadElement);  // element is not an object
    if (FRow.empty()) return true;
    TJSONMemberValue& value = FRow.back().value;
    if (FInMemberArray) {
      if (value.items.size() >= TJSONReaderPack::kMaxElements) return Stop(TArrayRead::TooLarge);
      value.items.push_back(std::move(s));
    } else
      value.scalar = std::move(s);
    return true;
  }

  bool StartContainer(bool isObject) {
    if (FSkipDepth > 0) {
      ++FSkipDepth;
      return true;
    }
    switch (FPhase) {
      case Phase::Start:
        if (!isObject) return Stop(TArrayRead::NoMember);
        FPhase = Phase::Root;
        return true;
      case Phase::Root:  // another member's container: skip it
        FSkipDepth = 1;
        return true;
      case Phase::MemberValue:
        if (isObject) return Stop(TArrayRead::NotArray);
        FPhase = Phase::Array;
        return true;
      case Phase::Array:
        break;
      case Phase::Done:
        return false;
    }
    if (FIds) return Stop(TArrayRead::BadElement);
    if (!FInElement) {
      if (!isObject) return Stop(TArrayRead::BadElement);
      if (++FElements > TJSONReaderPack::kMaxElements) return Stop(TArrayRead::TooLarge);
      FInElement = true;
      FRow.clear();
      return true;
    }
    TJSONMemberValue* value = FRow.empty() ? nullptr : &FRow.back().value;
    if (FInMemberArray || isObject) {
      // Deeper than an array of scalars: the member is kept as Other.
      if (value) {
        value->kind = TJSONMemberValue::Kind::Other;
        value->items.clear();
      }
      if (FInMemberArray) {
        FInMemberArray = false;
        FSkipDepth = 2;  // this container and the member's array around it
      } else {
        FSkipDepth = 1;
      }
      return true;
    }
    if (value) value->kind = TJSONMemberValue::Kind::Array;
    FInMemberArray = true;
    return true;
  }

  bool EndContainer() {
    if (FSkipDepth > 0) {
      --FSkipDepth;
      return true;
    }
    switch (FPhase) {
      case Phase::Start:
      case Phase::MemberValue:
      case Phase::Done:
        return false;  // not reachable in well-formed text
      case Phase::Root:
        return Stop(TArrayRead::NoMember);
      case Phase::Array:
        break;
    }
    if (FInMemberArray) {
      FInMemberArray = false;
      return true;
    }
    if (FInElement) {
      FInElement = false;
      if (FOnRow && !(*FOnRow)(FRow)) return Stop(TArrayRead::Ok);
      FRow.clear();
      return true;
    }
    return Stop(TArrayRead::Ok);  // end of the array
  }

  std::string_view FKey;
  const std::function<bool(TJSONRow&)>* FOnRow;
  std::vector<int64_t>* FIds;
  Phase FPhase = Phase::Start;
  TArrayRead FOutcome = TArrayRead::NoMember;
  int FSkipDepth = 0;  // > 0 while inside a container that is not read
  bool FInElement = false;
  bool FInMemberArray = false;
  size_t FElements = 0;
  TJSONRow FRow;
};

// Iterative parsing keeps deep nesting off the call stack; numbers arrive as
// written; invalid UTF-8 is a syntax error; nothing after the root is read.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;

// Runs the handler over the text. Returns the handler's outcome, or
// BadElement when the text breaks inside the array; throws EJSONParseError
// when it breaks before the array began.
TJSONReaderPack::TArrayRead RunParse(std::string_view text, TArrayHandler& handler) {
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  // Every complete root ends the handler (Done), so a parse that did not
  // reach Done broke somewhere.
  if (handler.CurrentPhase() == TArrayHandler::Phase::Done) return handler.Outcome();
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty)
    return TJSONReaderPack::TArrayRead::NoMember;
  if (handler.CurrentPhase() == TArrayHandler::Phase::Array)
    return TJSONReaderPack::TArrayRead::BadElement;
  throw EJSONParseError(std::string("Malformed JSON at offset ") + std::to_string(result.Offset()) +
                        ": " + rapidjson::GetParseError_En(result.Code()));
}

}  // namespace

bool IsJSONText(std::string_view text) {
  // The stream reads a NUL byte as the end of the text.
  if (text.find('\0') != std::string_view::npos) return false;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::BaseReaderHandler<> handler;
  constexpr unsigned flags = rapidjson::kParseIterativeFlag |
                             rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  return !reader.Parse<flags>(stream, handler).IsError();
}

TJSONReaderPack::TJSONReaderPack(std::string_view strJSON) : FText(strJSON) {}

TJSONReaderPack::~TJSONReaderPack() = default;

TJSONReaderPack::TArrayRead TJSONReaderPack::ReadArrayMember(
    std::string_view arrayKey, const std::function<bool(TJSONRow&)>& onRow) {
  TArrayHandler handler(arrayKey, &onRow, nullptr);
  return RunParse(FText, handler);
}

bool TJSONReaderPack::ReadIntegerArray(std::string_view arrayKey, std::vector<int64_t>& ids) {
  ids.clear();
  TArrayHandler handler(arrayKey, nullptr, &ids);
  TArrayRead outcome;
  try {
    outcome = RunParse(FText, handler);
  } catch (const EJSONParseError&) {
    return false;
  }
  if (outcome != TArrayRead::Ok) return false;
  for (const int64_t id : ids)
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
      return false;
  return true;
}

}  // namespace kavreno
