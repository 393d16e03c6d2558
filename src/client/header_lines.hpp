#pragma once
// The header lines of an answer as curl hands them over, one at a time, gathered into fields:
// lower-case names, values without surrounding white space, folded lines joined by a space.

#include <string_view>

#include "text/header.hpp"

namespace tollmark::client::detail {

class HeaderLines {
 public:
  enum class Line {
    Status,  // a status line: the fields gathered so far are dropped (a new answer starts)
    Field,   // a field, a continuation, or a line that is no field (skipped)
    End,     // the blank line that ends a head
  };

  // One line, its line break included or not.
  Line feed(std::string_view line);

  const text::HeaderList& fields() const noexcept { return fields_; }
  // The fields gathered so far; none are left.
  text::HeaderList take();
  void clear() noexcept { fields_.clear(); }

 private:
  text::HeaderList fields_;
};

}  // namespace tollmark::client::detail
