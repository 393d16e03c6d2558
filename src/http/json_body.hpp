#pragma once
// The JSON body reader's side of the server: which bodies it takes, and the plain-text answers
// for those it refuses. Checks run in this order: content type (415), size (413, while the body
// is read), then the handler's own parse (400 for bad JSON, 422 for JSON of the wrong shape).
//
//   {"/v1/chat/completions", http::any_method, chat, http::json_body()}
//
//   // in the handler, with the body already checked for type and size:
//   auto doc = parse(request.body);
//   if (!doc) co_return http::json_syntax_error(doc.error().message);

#include <cstddef>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace tollmark::http {

// The largest JSON body taken, in bytes (2 MiB).
inline constexpr std::size_t kJsonBodyLimit = 2097152;

inline constexpr std::string_view kUnsupportedMediaTypeText = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";

// A route rule: the body is JSON, at most `limit` bytes.
inline BodyRule json_body(std::size_t limit = kJsonBodyLimit) { return {BodyRule::Kind::Json, limit}; }

// True when the first `content-type` is `application/json` or `application/*+json`
// (any case, parameters allowed).
bool is_json_content_type(const HeaderList& headers);

// 415 "Expected request with `Content-Type: application/json`".
Response unsupported_media_type();
// 413 "Failed to buffer the request body: length limit exceeded".
Response body_too_large();
// The same 413 with the CORS headers, as the server sends it for a body over a route's limit.
Response body_too_large_answer();
// 400 "Failed to parse the request body as JSON: " + detail.
Response json_syntax_error(std::string_view detail);
// 422 "Failed to deserialize the JSON body into the target type: " + detail.
Response json_data_error(std::string_view detail);

// How a body that reached the handler was refused by its reader: syntax (400) or shape (422).
enum class JsonRefusalKind { Syntax, Data };
struct JsonRefusal {
  JsonRefusalKind kind;
  std::string message;  // the reader's message, without the prefix
};
// The answer for a refusal: json_syntax_error or json_data_error.
Response refusal_response(const JsonRefusal& refusal);

}  // namespace tollmark::http
