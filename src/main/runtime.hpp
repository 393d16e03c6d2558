#pragma once
// The asynchronous runtime: one io_context run by one thread per logical CPU that the
// process may use (available_cpus(), from its CPU affinity mask), the main thread being one
// of them.
//
// The worker threads are created when the runtime is built but wait until
// release_workers(): until then the main thread alone runs the context, so that the
// start-up steps (logging set-up included) happen on it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/result.hpp"

namespace tollmark {

class Runtime {
 public:
  // Builds the context and starts `threads - 1` waiting workers. The failure text is the
  // debug form of the system's error.
  static result<std::unique_ptr<Runtime>, std::string> build(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() noexcept { return ioc_; }
  unsigned threads() const noexcept { return threads_; }

  // Lets the workers run the context. Safe to call more than once.
  void release_workers();
  // Runs the context on the calling thread until stop().
  void run();
  // Stops the context and joins every worker.
  void stop();

 private:
  explicit Runtime(unsigned threads);
  void worker();

  unsigned threads_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace tollmark
