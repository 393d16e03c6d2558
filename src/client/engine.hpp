#pragma once
// One curl multi handle driven from one strand: the sockets curl asks to watch and its timer,
// bridged onto the io_context. Every transfer of an engine runs on the engine's strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/client_error.hpp"
#include "client/curl_share.hpp"

namespace tollmark::client::detail {

class Transfer;
struct TransferSettings;

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One socket curl asked us to watch (a connection or the resolver's socketpair). The reactor
// watches a duplicate descriptor of our own, never curl's: curl may close its descriptor before it
// reports the socket removed (a transfer cancelled while connecting does), and by then the number
// can belong to another socket of the same io_context. The duplicate keeps the registration
// valid until the removal is reported; the socket itself ends when both are closed.
struct Watch {
  explicit Watch(const Strand& strand) : sd(strand) {}
  ~Watch() { close(); }
  void close() {
    boost::system::error_code ignored;
    if (sd.is_open()) sd.close(ignored);
  }
  boost::asio::posix::stream_descriptor sd;
  curl_socket_t fd = CURL_SOCKET_BAD;  // curl's descriptor, as curl names the socket
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// A connection back in curl's pool keeps its watch, registration and duplicate included, so
// that taking it again costs no new registration. The duplicate would keep a socket curl has
// closed open: curl's close callback drops the parked watch, and one is taken again only for
// the very socket it was made for (same device and inode).

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(boost::asio::any_io_executor ex, std::shared_ptr<CurlShare> shared);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool init();

  const Strand& strand() const { return strand_; }
  // True when the calling thread runs the io_context the engine's transfers run on.
  bool runs_in_this_thread() const noexcept;
  const boost::asio::any_io_executor& executor() const { return executor_; }
  std::atomic<unsigned>& active() { return active_; }

  // All of the following run on the strand.
  void add(const std::shared_ptr<Transfer>& t);
  // The reader cancelled the transfer.
  void abort(const std::shared_ptr<Transfer>& t);
  // The total time-out ran out after a redirect was followed (see Transfer::deadline_).
  void expire(const std::shared_ptr<Transfer>& t);
  // The reader took enough of a paused transfer's body.
  void resume(const std::shared_ptr<Transfer>& t);
  // The client is gone: every transfer ends as cancelled, none is taken any more.
  void shutdown();
  // The transfer's reader has something new. Readers are woken once curl's call returns, so
  // that a head, its body and the end that arrive together reach the reader in one go.
  void notify_later(Transfer& t);

  // Lets the engine hear of the sockets an easy handle's connections close (see parked_).
  void watch_closes(CURL* easy);

  // An easy handle for a new transfer (any thread): one an ended transfer left, with every
  // option back at its default, else a new one; null when curl cannot make one.
  CURL* take_easy();

  // Shared settings of the client that owns this engine.
  std::shared_ptr<const TransferSettings> settings;

 private:
  void end_early(const std::shared_ptr<Transfer>& t, ClientError error);
  void detach(Transfer& t);
  // Ends a transfer: records the outcome for the reader and frees the easy handle.
  void finish(Transfer& t, std::optional<ClientError> error);
  // Lets curl run whatever became due (after a pause change or a removal).
  void kick() { socket_action(CURL_SOCKET_TIMEOUT, 0); }
  void socket_action(curl_socket_t s, int events);
  void check_done();
  void wake_readers();

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int on_close(void* clientp, curl_socket_t s);
  void unwatch(curl_socket_t s, const Watch* w);
  // The parked watch of curl's socket `s`, when it is still that socket's; else drops it.
  std::shared_ptr<Watch> unpark(curl_socket_t s);
  void drop_parked(curl_socket_t s);
  void arm(const std::shared_ptr<Watch>& w);
  void on_ready(const std::shared_ptr<Watch>& w, int dir, boost::system::error_code ec);
  // Takes back the easy handle of an ended (detached) transfer for the next one.
  void give_back(CURL* easy);

  boost::asio::any_io_executor executor_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<CurlShare> shared_;
  CURLM* multi_ = nullptr;
  std::uint64_t timer_gen_ = 0;
  // curl asked for an immediate time-out action from inside a call: it runs once the call returns.
  bool due_now_ = false;
  std::vector<std::shared_ptr<Transfer>> to_wake_;
  bool closing_ = false;
  bool shut_down_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> parked_;  // idle pooled connections
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
  std::atomic<unsigned> active_{0};
  // Easy handles of ended transfers, reset: creating one per transfer costs more than a reset.
  std::mutex spare_mu_;
  std::vector<CURL*> spare_easies_;
};

}  // namespace tollmark::client::detail
