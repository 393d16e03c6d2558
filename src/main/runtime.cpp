/*
 * Gives each thread its own io_context and controls when those threads may run. build() makes the
 * contexts and parks the workers on a condition variable, release_workers() lets them into their
 * contexts, and run() serves the first context on the calling thread. stop() ends all of it and
 * may be called at any stage, even before the workers were released.
 */
#include "main/runtime.hpp"

#include <system_error>

#include <boost/system/system_error.hpp>

#include "errors/errors.hpp"

namespace tollmark {

// Zero threads counts as one, so contexts_.front() exists and threads_ - 1 in build() cannot wrap
// around.
Runtime::Runtime(unsigned threads) : threads_(threads > 0 ? threads : 1) {
  contexts_.reserve(threads_);
  work_.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    // The guard keeps run() from returning while a context has nothing to do yet.
    work_.emplace_back(contexts_.back()->get_executor());
  }
}

result<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned threads) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(threads));
    rt->workers_.reserve(rt->threads_ - 1);
    // Starts at 1 because context 0 belongs to the caller of run(): with 4 threads, the workers
    // take contexts 1 to 3.
    for (unsigned i = 1; i < rt->threads_; ++i)
      rt->workers_.emplace_back([r = rt.get(), c = rt->contexts_[i].get()] { r->worker(*c); });
  } catch (const boost::system::system_error& e) {  // a reactor could not be created
    // rt is null if the constructor threw; otherwise this releases and joins the workers already
    // started.
    if (rt) rt->stop();
    return fail(IoError::from_errno(e.code().value()).debug());
  } catch (const std::system_error& e) {  // a thread could not be started
    if (rt) rt->stop();
    return fail(IoError::from_errno(e.code().value()).debug());
  }
  return rt;
}

Runtime::~Runtime() {
  stop();
  for (auto& c : contexts_) c->shutdown();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.emplace_back(c->get_executor());
  return out;
}

void Runtime::worker(Context& context) {
  {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  context.run();
}

void Runtime::release_workers() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void Runtime::run() { contexts_.front()->run(); }

// Contexts are stopped before the workers are released, so a worker still parked finds its context
// stopped and run() returns at once. Without the release the joins would wait forever. It must not
// be called from a worker, which would join itself. A second call finds nothing left to join.
void Runtime::stop() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  release_workers();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace tollmark
