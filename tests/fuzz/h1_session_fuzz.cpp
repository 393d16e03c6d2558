// HTTP/1.1 request heads and body framing through the real session: any bytes from a client
// end in answers or a closed connection, never a crash, a hang or a leak. Every answer the
// session writes starts with a status line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer = tollmark::fuzz::run_session(&tollmark::http::detail::serve_h1, {}, input);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "answer without a status line:\n%s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
