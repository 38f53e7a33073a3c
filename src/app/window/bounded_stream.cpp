/*
 * Polls the socket, for at most the time-out, before each recv or send. Reads go through a block
 * buffer that is refilled only once it is empty, and the budget is charged for what arrives from
 * the socket, not for what the caller takes. Writes bypass the buffer and cost no budget. The
 * socket is borrowed: nothing here closes it.
 */
#include "app/window/bounded_stream.h"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <arpa/inet.h>
#include <poll.h>
#endif

namespace corvane {
namespace {

#ifdef _WIN32
int poll_socket(socket_t sock, short events, int timeout_ms) {
  WSAPOLLFD fd{sock, events, 0};
  return ::WSAPoll(&fd, 1, timeout_ms);
}
#else
int poll_socket(socket_t sock, short events, int timeout_ms) {
  pollfd fd{sock, events, 0};
  int ready;
  // A signal that interrupts the wait is not a failure, so poll is called again.
  while ((ready = ::poll(&fd, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready;
}
#endif

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a peer that went away is an error, not a signal
#else
constexpr int SEND_FLAGS = 0;
#endif

using Address = int(socket_t, sockaddr*, socklen_t*);

// When the lookup fails, `ip` stays empty and `port` 0.
void address_of(socket_t sock, Address* which, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (which(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[64] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

}  // namespace

BoundedSocketStream::BoundedSocketStream(socket_t sock, size_t budget, int timeout_ms)
    : sock_(sock), budget_(budget), timeout_ms_(timeout_ms) {}

// A hang-up or socket error also counts as ready; the recv or send that follows reports it.
bool BoundedSocketStream::wait_for(short events) const { return poll_socket(sock_, events, timeout_ms_) > 0; }

// Buffered bytes count first: poll sees only what is still in the socket.
bool BoundedSocketStream::is_readable() const { return buf_pos_ < buf_end_ || wait_for(POLLIN); }

bool BoundedSocketStream::is_writable() const { return wait_for(POLLOUT); }

ssize_t BoundedSocketStream::read(char* ptr, size_t size) {
  if (buf_pos_ == buf_end_) {
    // With 100 bytes of budget left, at most 100 are asked for; once they are handed out, the next
    // read fails unless allow() has raised the budget.
    const size_t want = std::min(sizeof buf_, budget_);
    if (want == 0 || !wait_for(POLLIN)) return -1;
    const auto got = ::recv(sock_, buf_, static_cast<int>(want), 0);
    // 0 means the peer closed its side; the buffer stays empty.
    if (got <= 0) return got;
    budget_ -= static_cast<size_t>(got);
    buf_pos_ = 0;
    buf_end_ = static_cast<size_t>(got);
  }
  // May return fewer bytes than asked, even when the socket holds more.
  const size_t n = std::min(size, buf_end_ - buf_pos_);
  std::memcpy(ptr, buf_ + buf_pos_, n);
  buf_pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t BoundedSocketStream::write(const char* ptr, size_t size) {
  if (!wait_for(POLLOUT)) return -1;
  return ::send(sock_, ptr, static_cast<int>(size), SEND_FLAGS);
}

void BoundedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(sock_, ::getpeername, ip, port);
}

void BoundedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(sock_, ::getsockname, ip, port);
}

}  // namespace corvane
