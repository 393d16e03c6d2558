#pragma once
// In-memory request and token statistics, folded from request traces under one
// reader-writer lock that the application state and the stats recorder share.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "trace/request_trace.hpp"

namespace tollmark {

struct ModelStats {
  std::map<std::string, std::string> rate_limits;  // header name -> last value seen
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

class SharedStats;

// Counters only grow (unsigned, wrapping at 2^64); nothing resets them.
struct Stats {
  std::map<std::string, ModelStats> per_model;
  std::map<std::string, ProfileStats> per_profile;
  std::uint64_t local_requests = 0;                // written by nothing
  std::uint64_t local_input_tokens_estimated = 0;  // written by nothing
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t remote_bypass_requests = 0;
  std::uint64_t remote_stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  // Fresh statistics behind a new, free, unpoisoned lock.
  static std::shared_ptr<SharedStats> new_shared();

  // Per-kind updates. Each updates the global counters, then the model's entry, then the
  // profile's entry (only when a profile is given); missing entries are created empty.
  void record_remote(const std::string& model, const std::optional<std::string>& profile,
                     std::uint64_t prompt, std::uint64_t completion);
  void record_bypass(const std::string& model, const std::optional<std::string>& profile,
                     std::uint64_t prompt, std::uint64_t completion);
  void record_local(const std::string& model, const std::optional<std::string>& profile,
                    std::uint64_t prompt, std::uint64_t completion);
  void record_remote_stream(const std::string& model, const std::optional<std::string>& profile);
  void record_local_stream(const std::string& model, const std::optional<std::string>& profile);
  void add_remote_stream_tokens(const std::string& model, const std::optional<std::string>& profile,
                                std::uint64_t prompt, std::uint64_t completion);
  void add_local_stream_tokens(const std::string& model, const std::optional<std::string>& profile,
                               std::uint64_t prompt, std::uint64_t completion);
  // The profile step shared by every kind: +1 to requests (or stream_requests when
  // `stream`), plus the given token figures.
  void record_profile(const std::optional<std::string>& profile, bool stream, std::uint64_t prompt,
                      std::uint64_t completion);

  // Folds one finished trace in: the updates of its kind (none when the kind is unset),
  // then its rate limits into its model's entry, then the mid-stream error count.
  void apply(const RequestTrace& trace);
};

// Stats behind one reader-writer lock with a poisoned mark: once a writer fails (throws)
// while holding the write lock, the mark is set and stays set. Later writes are skipped
// silently; later reads get nothing.
class SharedStats {
 public:
  SharedStats() = default;
  SharedStats(const SharedStats&) = delete;
  SharedStats& operator=(const SharedStats&) = delete;

  // Runs f(Stats&) under the write lock. Returns false, without calling f, when the lock is
  // poisoned. An exception from f poisons the lock and is passed on.
  template <class F>
  bool write(F&& f) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(f)(stats_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // Runs f(const Stats&) under the read lock and returns its result; nothing when the lock
  // is poisoned.
  template <class F>
  auto read(F&& f) const -> std::optional<std::invoke_result_t<F, const Stats&>> {
    std::shared_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return std::forward<F>(f)(static_cast<const Stats&>(stats_));
  }

  bool poisoned() const {
    std::shared_lock lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Stats stats_;
};

inline std::shared_ptr<SharedStats> Stats::new_shared() { return std::make_shared<SharedStats>(); }

// The request counter of the application state: one unsigned 64-bit value behind its own
// reader-writer lock.
class SharedCounter {
 public:
  void increment() {
    std::unique_lock lock(mutex_);
    ++value_;
  }
  std::uint64_t load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
};

}  // namespace tollmark
