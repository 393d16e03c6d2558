#pragma once
// The /stats document: the request counter, a few configuration values and everything the
// statistics have counted, as one compact JSON object with keys in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "trace/stats.hpp"

namespace tollmark {

// The document for these figures. Sums wrap at 2^64.
std::string render_stats(const Config& config, std::uint64_t requests_processed, const Stats& stats);

// Reads the request counter under its own lock, then renders under the statistics' read lock
// (never both at once). Nothing when the statistics lock is poisoned: the request then ends
// without an answer.
std::optional<std::string> stats_document(const Config& config, const SharedCounter& requests_processed,
                                          const SharedStats& stats);

}  // namespace tollmark
