#include "e2e/process.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/raw_client.hpp"

namespace tollmark::e2e {

std::string raw_exchange(unsigned short port, const std::string& bytes) {
  test::RawClient client(port, 5000);
  client.send(bytes);
  std::string got;
  client.read_to_end(got);
  return got;
}

std::string gateway_binary() {
  const char* bin = std::getenv("TOLLMARK_BIN");
  if (!bin || !*bin) throw std::runtime_error("TOLLMARK_BIN is not set");
  return bin;
}

}  // namespace tollmark::e2e
