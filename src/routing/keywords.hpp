#pragma once
// The classifier's keyword lists and a one-pass scanner over lower-cased text.
//
// The lists are tried in table order and the first list with any keyword in the
// text decides, whatever the keyword's position. The scanner finds the same list
// in one pass over the text: it notes the lowest list seen so far, checks only
// keywords of better lists from then on, and stops once the first list is seen.

#include <cstdint>
#include <span>
#include <string_view>

namespace tollmark::routing_detail {

struct KeywordList {
  std::uint8_t intent;  // value of tollmark::Intent
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

// The eight lists, in the order in which they are tried.
std::span<const KeywordList> keyword_lists() noexcept;

// Index into keyword_lists() of the first list that has a keyword somewhere in
// `lowered`, or -1 when none has. `lowered` must already be lower-cased.
int first_matching_list(std::string_view lowered);

}  // namespace tollmark::routing_detail
