#pragma once
// The completion handler for a task that is spawned and not awaited: it logs how the task
// failed, whatever it threw, so that no failure of a detached task goes unseen and none escapes
// into the loop that runs it.
//
//   net::co_spawn(executor, probe(host), logging::on_task_failure(logging::kServerTarget, "TCP probe"));
//   // a failure logs at ERROR: "TCP probe failed: <what()>"

#include <exception>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace tollmark::logging {

// What a caught exception says: what() of a std::exception, else "unknown exception".
inline std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs "{task} failed: {what}" at ERROR under `target` when the task ended with an exception;
// a result the task returned is ignored. Never throws.
class TaskFailureLog {
 public:
  constexpr TaskFailureLog(std::string_view target, std::string_view task) noexcept : target_(target), task_(task) {}

  template <class... Results>
  void operator()(std::exception_ptr e, Results&&...) const noexcept {
    if (!e) return;
    try {
      error(target_, "{} failed: {}", task_, exception_text(e));
    } catch (...) {
      // Nothing more can be done about a failure to log a failure.
    }
  }

 private:
  std::string_view target_;  // both name texts that outlive the task (literals)
  std::string_view task_;
};

constexpr TaskFailureLog on_task_failure(std::string_view target, std::string_view task) noexcept {
  return {target, task};
}

}  // namespace tollmark::logging
