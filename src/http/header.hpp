#pragma once
// The header types under the names the HTTP code has always used; they live in the text module.

#include "text/header.hpp"

namespace tollmark::http {

using text::first_value;
using text::Header;
using text::HeaderList;

}  // namespace tollmark::http
