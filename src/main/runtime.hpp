#pragma once
// The asynchronous runtime: one io_context per thread, one thread per logical CPU that the
// process may use (available_cpus(), from its CPU affinity mask), the main thread running the
// first context. A connection, and every request on it, stays on the context that accepted it,
// so its steps never pass between threads.
//
// The worker threads are created when the runtime is built but wait until
// release_workers(): until then the main thread alone runs, so that the start-up steps
// (logging set-up included) happen on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/result.hpp"

namespace tollmark {

class Runtime {
 public:
  // Builds the contexts and starts `threads - 1` waiting workers. The failure text is the
  // debug form of the system's error.
  static result<std::unique_ptr<Runtime>, std::string> build(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The main thread's context: start-up and the accepting loop run on it.
  boost::asio::io_context& context() noexcept { return *contexts_.front(); }
  // Every context's executor, the main thread's first.
  std::vector<boost::asio::any_io_executor> executors() const;
  unsigned threads() const noexcept { return threads_; }

  // Lets the workers run their contexts. Safe to call more than once.
  void release_workers();
  // Runs the main thread's context on the calling thread until it is stopped.
  void run();
  // Stops every context and joins every worker.
  void stop();

 private:
  // An io_context whose pending work can be destroyed before the context itself: what a
  // context still holds may refer to another context, so all are shut down before any goes.
  class Context : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  explicit Runtime(unsigned threads);
  void worker(Context& context);

  unsigned threads_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace tollmark
