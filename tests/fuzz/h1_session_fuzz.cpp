// HTTP/1.1 request heads and body framing through the real session: any bytes from a client
// end in answers or a closed connection, never a crash, a hang or a leak. Every answer the
// session writes starts with a status line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto session = [](boost::asio::ip::tcp::socket socket, std::string received,
                    std::shared_ptr<const tollmark::http::Router> router, tollmark::http::ServeOptions options) {
    return tollmark::http::detail::serve_h1(std::move(socket), std::move(received), std::chrono::steady_clock::now(),
                                            std::move(router), options);
  };
  std::string answer = tollmark::fuzz::run_session(session, {}, input);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "answer without a status line:\n%s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
