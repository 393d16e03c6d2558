#include "text/utf8.hpp"

namespace tollmark::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes at the start of `s` belong to one sequence: the whole length when it is
// well-formed (`complete` set), else the length of its maximal subpart (at least 1).
std::size_t scan(std::string_view s, bool& complete) noexcept {
  const auto c = static_cast<unsigned char>(s[0]);
  const detail::Utf8Lead lead = detail::utf8_lead(c);
  complete = false;
  if (lead.length == 0) return 1;
  if (lead.length == 1) {
    complete = true;
    return 1;
  }
  std::size_t i = 1;
  for (; i < lead.length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? lead.lo : 0x80;
    const unsigned char hi = i == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) return i;
  }
  complete = i == lead.length;
  return i;
}

}  // namespace

bool utf8_valid(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of ASCII and well-formed sequences in one go.
    std::size_t run = i;
    bool complete = true;
    std::size_t n = 0;
    while (run < s.size()) {
      n = scan(s.substr(run), complete);
      if (!complete) break;
      run += n;
    }
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    out.append(kReplacement);
    i = run + n;
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  append_utf8_lossy(out, s);
  return out;
}

}  // namespace tollmark::text
