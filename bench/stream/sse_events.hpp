#pragma once
// The event stream the benchmark's mock upstream sends, built the same way by the client that
// checks what arrived: `count` events of about 100 bytes, then a usage event and [DONE].

#include <cstdint>
#include <string>
#include <string_view>

namespace tollmark::bench {

inline std::string sse_event(int n) {
  std::string e = "data: {\"id\":\"bench\",\"n\":" + std::to_string(n) + ",\"choices\":[{\"delta\":{\"content\":\"";
  e.append(100 - e.size() - 8, static_cast<char>('a' + n % 26));
  e += "\"}}]}\n\n";
  return e;
}

inline std::string sse_final(int count) {
  return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":" + std::to_string(count) +
         "}}\n\ndata: [DONE]\n\n";
}

inline std::string sse_stream(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += sse_event(i);
  return s + sse_final(count);
}

// FNV-1a, 64 bits, fed piece by piece.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
};

inline std::uint64_t fnv(std::string_view s) {
  Fnv f;
  f.add(s);
  return f.h;
}

}  // namespace tollmark::bench
