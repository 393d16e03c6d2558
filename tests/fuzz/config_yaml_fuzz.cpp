// The configuration reader over any bytes: a configuration or a reading error, never a crash;
// time and memory stay bounded by the reader's budget (alias expansion, nesting), which the
// fuzzer's own time and memory limits check. A syntax report always carries its position.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "configuration reader: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tollmark::parse_config_yaml(text);
  if (config) {
    (void)config->validate();
    return 0;
  }
  const tollmark::YamlError& e = config.error();
  if (e.text().empty()) fault("error without text", text);
  if (e.is_syntax() && !e.mark()) fault("syntax report without a position", text);
  if (e.mark() && (e.mark()->line == 0 || e.mark()->column == 0)) fault("position counted from zero", text);
  if (e.display().empty() || e.debug().empty()) fault("error without display form", text);
  return 0;
}
