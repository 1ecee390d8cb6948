// Giving memory back to the system after a request that needed much of it.
//
// The allocator keeps what a thread frees in that thread's arena, for the
// thread's next allocations, instead of returning it to the system. With one
// arena per worker thread, a burst of requests that each held tens of
// megabytes would leave the process that much larger for good, although it
// needs little while idle. So the code that builds large things notes their
// size on its thread, and the host, once a request has been answered, returns
// the free memory of the arenas to the system when the request's noted work
// was large. Small requests, the common case, pay only the notes.
//
// All functions are thread-safe: the notes are per thread, and one thread at
// a time gives memory back.
#pragma once

#include <cstddef>

namespace pedidos {

// Work of at least this many bytes on a thread since its last
// ReturnMemoryAfterLargeWork makes that call give memory back.
inline constexpr std::size_t kLargeWorkBytes = 1024u * 1024u;

// Adds `bytes` to the current thread's noted work: buffers or structures of
// that size were held, whether or not they still are. Never throws.
void NoteLargeWork(std::size_t bytes) noexcept;

// The work noted on the current thread since its last
// ReturnMemoryAfterLargeWork.
[[nodiscard]] std::size_t NotedWork() noexcept;

// Ends the current thread's piece of work and resets its noted work. When
// that reached kLargeWorkBytes, the free memory of every arena goes back to
// the system (malloc_trim, which takes each arena's lock in turn; it takes
// milliseconds, up to a second after a burst that freed gigabytes). Only one
// thread does this at a time: a call that finds another one at it leaves the
// work to that one, which goes round once more before it stops. Returns
// whether this call gave memory back. Never throws.
bool ReturnMemoryAfterLargeWork() noexcept;

}  // namespace pedidos
