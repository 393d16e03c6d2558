/*
 * Holds loopback ports in chosen states for tests. The constructor binds port 0, so the kernel
 * picks a port, and reads the number back with getsockname. From then on the socket only reserves
 * the port until a listen call turns it into a listener.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tollmark::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

LoopbackSocket::LoopbackSocket() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close();
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  port_ = ntohs(sa.sin_port);
}

LoopbackSocket::~LoopbackSocket() { close(); }

void LoopbackSocket::listen(int backlog) {
  if (::listen(fd_, backlog) != 0) throw std::runtime_error("listen failed");
}

void LoopbackSocket::stop_answering_handshakes() {
  listen(0);
  const sockaddr_in sa = loopback(port_);
  // Nothing accepts, so these connections stay in the queue and use it up. They are non-blocking
  // because a connect that gets no answer would otherwise hang here, and they stay open until
  // close().
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c < 0) throw std::runtime_error("socket failed");
    (void)::connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    fillers_.push_back(c);
  }
  // Give the handshakes of the fillers time to land in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Resets both members, so the destructor can run after an explicit close().
void LoopbackSocket::close() {
  for (int c : fillers_) ::close(c);
  fillers_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint16_t free_port() { return LoopbackSocket().port(); }

}  // namespace tollmark::test
