// The event-stream usage scan: any bytes cut into any chunks give the same usage figures, and
// leave the same unfinished line waiting, as the same bytes scanned in one chunk. The first
// four bytes of an input choose the cuts; the rest is the stream. (Lines stay far below the
// scanner's pending-line limit at the lengths fuzzed, where the cut points cannot matter.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "chat/relay.hpp"

namespace {

using tollmark::chat::TokenUsage;
using tollmark::chat::UsageScanner;

struct Scan {
  TokenUsage usage;
  std::size_t pending = 0;
};

template <class NextCut>
Scan scan_in_chunks(std::string_view stream, NextCut next_cut) {
  UsageScanner scanner;
  Scan s;
  while (!stream.empty()) {
    std::size_t n = std::min(next_cut(), stream.size());
    s.usage = tollmark::chat::add_usage(s.usage, scanner.feed(stream.substr(0, n)));
    stream.remove_prefix(n);
  }
  s.pending = scanner.pending();
  return s;
}

void expect_same(const Scan& whole, const Scan& cut, const char* how) {
  if (whole.usage.prompt_tokens == cut.usage.prompt_tokens &&
      whole.usage.completion_tokens == cut.usage.completion_tokens && whole.pending == cut.pending)
    return;
  std::fprintf(stderr, "usage scan (%s): one chunk %llu/%llu pending %zu, in chunks %llu/%llu pending %zu\n", how,
               static_cast<unsigned long long>(whole.usage.prompt_tokens),
               static_cast<unsigned long long>(whole.usage.completion_tokens), whole.pending,
               static_cast<unsigned long long>(cut.usage.prompt_tokens),
               static_cast<unsigned long long>(cut.usage.completion_tokens), cut.pending);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t seed = 0;
  if (size >= sizeof seed) {
    std::memcpy(&seed, data, sizeof seed);
    data += sizeof seed;
    size -= sizeof seed;
  }
  std::string_view stream(reinterpret_cast<const char*>(data), size);

  Scan whole;
  {
    UsageScanner scanner;
    whole.usage = scanner.feed(stream);
    whole.pending = scanner.pending();
  }
  // Random cuts, empty chunks included.
  std::minstd_rand rng(seed);
  std::uniform_int_distribution<std::size_t> cut(0, 64);
  expect_same(whole, scan_in_chunks(stream, [&] { return cut(rng); }), "random cuts");
  // One byte at a time.
  if (stream.size() <= 2048) expect_same(whole, scan_in_chunks(stream, [] { return std::size_t{1}; }), "bytes");
  return 0;
}
