#pragma once
// Reading JSON text, with refusals that name what failed, where, and in which value.
//
// A refusal is a ReadError: its class (malformed JSON, or a well-formed document that does not
// fit the records it is read into), the message ("expected value", "missing field `model`"), the
// line and column where the reader stopped, and the path of the failing value
// ("messages[1].role", "tools[0].function.name"; empty when the failure is the document's own).
//
// For the HTTP body reader: answer with status() and the text
//   "Failed to parse the request body as JSON: " + detail()                 when malformed() (400)
//   "Failed to deserialize the JSON body into the target type: " + detail() otherwise       (422)
// detail() already holds the path, the message and the position; append it unchanged.

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/result.hpp"
#include "json/value.hpp"

namespace tollmark::json {

// Arrays and objects may nest 127 levels deep; the 128th level is "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

enum class ReadErrorClass : unsigned char {
  Malformed,  // not JSON, ends early, nests too deep (400)
  Mismatch,   // JSON that does not fit the records: wrong type, missing field, ... (422)
};

struct ReadError {
  ReadErrorClass category = ReadErrorClass::Malformed;
  std::string message;     // e.g. "invalid type: string \"x\", expected a sequence"
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // bytes within the line
  std::string path;        // e.g. "messages[0].content"; empty for the document itself

  bool malformed() const noexcept { return category == ReadErrorClass::Malformed; }
  // 400 for malformed JSON, 422 for a document that does not fit.
  int status() const noexcept { return malformed() ? 400 : 422; }
  // "{path}: {message} at line {line} column {column}", without "{path}: " when the path is empty.
  std::string detail() const;
};

// Reads one JSON document into a free value. Whatever follows the document is not examined.
result<Value, ReadError> parse(std::string_view text);

}  // namespace tollmark::json
