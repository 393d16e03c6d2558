#pragma once
// Plain TCP sockets on 127.0.0.1 for tests that need a port in a given state: taken by a
// listener, free, or unable to complete a handshake.

#include <cstdint>
#include <vector>

namespace tollmark::test {

// A TCP socket bound to 127.0.0.1 on a port the system chose; closed when dropped.
class LoopbackSocket {
 public:
  LoopbackSocket();  // throws std::runtime_error when no socket can be bound
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::uint16_t port() const { return port_; }
  // Starts listening; nothing ever accepts.
  void listen(int backlog);
  // Listens with the smallest queue and fills it, so that further connection attempts get no
  // answer at all (the kernel drops their SYNs): a connect to this port hangs until it times out.
  void stop_answering_handshakes();
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 that was free a moment ago (bound, read, released).
std::uint16_t free_port();

}  // namespace tollmark::test
