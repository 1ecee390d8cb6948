// Blocking sends on a non-blocking socket's descriptor, for the thread that
// owns a connection (a network thread or a worker of the extension): they
// wait with poll, never with the network thread's event loop.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <span>
#include <string_view>

namespace pedidos {

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Sends every byte of `parts`, waiting at most `timeout` each time the socket
// is full. Safe on any thread while no other operation uses the socket.
// Consumes `parts`: their bases and lengths are advanced past what went out.
bool SendAll(int fd, std::span<iovec> parts, std::chrono::milliseconds timeout);

bool SendText(int fd, std::string_view text, std::chrono::milliseconds timeout);

}  // namespace pedidos
