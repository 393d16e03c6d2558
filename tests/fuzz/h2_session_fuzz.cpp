// HTTP/2 frames through the real h2c session, after the client preface the listener has
// already read: any frames end in answers, resets, GOAWAY or a closed connection, never a
// crash, a hang or a leak. Whatever the session writes starts with its SETTINGS frame.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string preface(tollmark::http::detail::kH2Preface);
  std::string answer = tollmark::fuzz::run_session(&tollmark::http::detail::serve_h2, std::move(preface), input);
  // A frame head is 9 bytes; the server's first frame is SETTINGS (type 4) on stream 0.
  if (!answer.empty() && (answer.size() < 9 || answer[3] != 4)) {
    std::fprintf(stderr, "server did not open with SETTINGS (%zu bytes)\n", answer.size());
    std::abort();
  }
  return 0;
}
