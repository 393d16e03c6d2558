// Chat-completion request bodies: whatever the bytes, reading either refuses them or gives
// records that write out and read back as the same records, the written text being a fixed
// point of read-then-write. Deep nesting must come back as a refusal, not a stack overflow.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/chat.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "chat records: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Sampling values narrowed to a 32-bit float beyond its range become infinite and are written
// as null, which reads back as absent: the one place where writing loses a value.
void drop_non_finite(tollmark::ChatCompletionRequest& r) {
  if (r.temperature && !std::isfinite(*r.temperature)) r.temperature.reset();
  if (r.top_p && !std::isfinite(*r.top_p)) r.top_p.reset();
}

// The deepest nesting of arrays and objects in the first JSON document of `text` (the reader
// looks no further), strings skipped.
int document_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = tollmark::read_chat_completion_request(body);
  if (!first) {
    const auto& e = first.error();
    if (e.message.empty() || e.line == 0) fault("refusal without message or position", body);
    (void)e.detail();
    return 0;
  }
  if (document_depth(body) >= tollmark::json::kMaxDepth) fault("nesting beyond the limit accepted", body);
  const std::string written = tollmark::write_json(*first);
  auto second = tollmark::read_chat_completion_request(written);
  if (!second) fault("written records do not read back", second.error().detail() + "\n" + written);
  drop_non_finite(*first);
  if (!(*second == *first)) fault("records changed through write and read", written);
  const std::string again = tollmark::write_json(*second);
  if (again != tollmark::write_json(*first)) fault("writing is not a fixed point", written + "\n" + again);
  for (const auto& m : second->messages) (void)tollmark::write_json(m);
  return 0;
}
