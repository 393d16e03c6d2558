/*
 * Decides whether a request's content type counts as JSON and builds the plain-text refusals; each
 * refusal is a fresh Response that owns its text, so a caller may add headers or move it.
 */
#include "http/json_body.hpp"

#include <string>

#include "text/ascii.hpp"

namespace tollmark::http {

bool is_json_content_type(const HeaderList& headers) {
  auto value = first_value(headers, "content-type");
  if (!value) return false;
  if (!text::visible_ascii(*value)) return false;
  // Without a ';' find gives npos and substr keeps the whole value; "Application/JSON ;
  // charset=utf-8" becomes "application/json".
  std::string essence = text::lower_ascii(text::trim_ows(value->substr(0, value->find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  // The size check refuses a bare "+json", which has nothing before the suffix; "a+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response unsupported_media_type() { return text_response(415, std::string(kUnsupportedMediaTypeText)); }

Response body_too_large() { return text_response(413, std::string(kBodyTooLargeText)); }

// The HTTP/2 code submits this directly, without router_->run, so the CORS headers are added here.
Response body_too_large_answer() {
  Response r = body_too_large();
  add_cors_headers(r);
  return r;
}

Response json_syntax_error(std::string_view detail) {
  std::string text(kJsonSyntaxPrefix);
  text += detail;
  return text_response(400, std::move(text));
}

Response json_data_error(std::string_view detail) {
  std::string text(kJsonDataPrefix);
  text += detail;
  return text_response(422, std::move(text));
}

Response refusal_response(const JsonRefusal& refusal) {
  return refusal.kind == JsonRefusalKind::Syntax ? json_syntax_error(refusal.message) : json_data_error(refusal.message);
}

}  // namespace tollmark::http
