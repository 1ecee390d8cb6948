/*
 * Sends whole buffers over a socket, waiting with poll whenever the kernel takes no more bytes and
 * then going on from where the last send stopped. Each send asks not to block, so the time limit
 * holds whatever mode the socket is in.
 */
#include "frontend/internal/socket_send.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pedidos {

using Clock = std::chrono::steady_clock;

// The deadline is a fixed point in time, so interrupted polls and the slices of at most 60 seconds
// don't extend the wait. True can also mean an error or hangup on the socket, which the next send
// reports.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{fd, events, 0};
    const int ready =
        ::poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The timeout bounds each wait, not the whole transfer. The caller's iovec entries are changed
// along the way, and on false some bytes may already have gone out.
bool SendAll(int fd, std::span<iovec> all, std::chrono::milliseconds timeout) {
  iovec* parts = all.data();
  std::size_t count = all.size();
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitReady(fd, POLLOUT, Clock::now() + timeout)) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    // Drops the parts sent in full, then trims the one cut short: with parts of 10 and 20 bytes
    // and 15 sent, the first goes and the second starts 5 bytes further on.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

bool SendText(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  return SendAll(fd, {&part, 1}, timeout);
}

}  // namespace pedidos
