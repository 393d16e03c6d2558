#pragma once
// How a status code is shown in log lines: its three digits, a blank and its standard reason
// phrase ("200 OK", "503 Service Unavailable"); "<unknown status code>" stands in for the
// phrase of a code that has none.

#include <string>
#include <string_view>

namespace tollmark::http {

// The standard reason phrase of `code`, or an empty view when it has none.
std::string_view reason_phrase(unsigned code) noexcept;

// "200 OK", "299 <unknown status code>".
std::string status_text(unsigned code);

}  // namespace tollmark::http
