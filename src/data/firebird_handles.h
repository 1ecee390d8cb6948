// Ref and AttachmentWatch: the owning handles of the Firebird client's
// interfaces and the watch that bounds the database work of one connection (and
// the wait for a server that stops answering), as the data layer's connection
// and query objects hold them. The client's interfaces are only declared here:
// the code that calls them (data/internal/firebird_client.h) is the data
// layer's alone, so no other layer sees the client library's headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace Firebird {
class IAttachment;
class IMessageMetadata;
class IResultSet;
class IStatement;
class ITransaction;
class IXpbBuilder;
}  // namespace Firebird

namespace pedidos::firebird {

class Status;
struct CallClock;

// Owns one interface pointer and releases (or, for disposable interfaces,
// disposes) it.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* pointer) : pointer_(pointer) {}
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  void reset(T* pointer = nullptr) {
    if (pointer_ != nullptr) {
      if constexpr (requires(T * t) { t->release(); }) {
        pointer_->release();
      } else {
        pointer_->dispose();
      }
    }
    pointer_ = pointer;
  }
  // Gives up ownership without releasing.
  T* release() { return std::exchange(pointer_, nullptr); }
  [[nodiscard]] T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// The bound on one attachment's database work. From its creation (right
// after the attach, or when a kept attachment is handed out again) the watch
// sums the time the connection spends inside Statuses made for it, whatever
// the calls: statements, fetches, commits and lock waits alike, so that time
// between calls (a connection left idle) does not count, unless a Status is
// kept alive across calls (SqlConnection keeps one for the life of an
// explicit transaction, which holds its row locks between calls too). One
// process-wide watchdog thread checks every watch:
//
// - When the sum reaches `budget` while a call runs, the watch expires and
//   the running call is cancelled (IAttachment::cancelOperation with
//   fb_cancel_raise): a statement in progress, a lock wait included, fails
//   with the client's "operation was cancelled", prefixed by "The database
//   server did not answer within N s: " (EAnswerTimeout). From then on every
//   Status made for work on the attachment refuses at once, without calling
//   the client library; clean-up calls still go to the database, so that a
//   rollback releases the connection's locks at once.
// - On a server attachment, a call that is still waiting `cancel_timeout`
//   after the cancel (or, once the watch has expired, after it began) meets a
//   server that does not answer at all: the attachment is closed from this
//   side (fb_cancel_abort), the call fails with the client's connection error
//   (again prefixed), every later call fails at once, and the server rolls
//   back the open transaction when it notices the closed connection.
// - With a `probe_limit`, the first call made under the watch is bounded by
//   it: a server attachment kept from an earlier use may have lost its server
//   (restarted, or gone with the network), and a call that gets no answer
//   within the limit has the attachment closed from this side (fb_cancel_abort)
//   and fails with the client's connection error, unprefixed. EndProbe ends
//   that bound once the first call has answered.
//
// The watch also tells whether its attachment may serve another connection
// once this one is done (reusable()): not after the bound ran out, after the
// attachment was closed from this side, after a failure that shows the
// connection itself broken (a network error, a server or database shut
// down, a cancelled call), nor after any failed clean-up call (a cursor, a
// transaction or a statement that could not be ended).
//
// The watch holds a reference of its own to the attachment while the
// watchdog watches it, so a late cancel never meets a freed one. Create it
// right after the attach (or the hand-out); destroy it after the detach (or
// before the attachment is handed back). Like the connection, its Statuses
// belong to one thread at a time. A budget of zero bounds nothing. Not
// copyable; movable. The watchdog starts with the first watch it watches and
// is joined when the process or the library that holds it unloads.
class AttachmentWatch {
 public:
  AttachmentWatch() = default;
  AttachmentWatch(Firebird::IAttachment* attachment, std::chrono::milliseconds budget,
                  std::chrono::milliseconds cancel_timeout, bool server,
                  std::chrono::milliseconds probe_limit = std::chrono::milliseconds::zero());
  ~AttachmentWatch();
  AttachmentWatch(AttachmentWatch&& other) noexcept
      : id_(std::exchange(other.id_, 0)), clock_(std::move(other.clock_)) {}
  AttachmentWatch& operator=(AttachmentWatch&& other) noexcept;
  AttachmentWatch(const AttachmentWatch&) = delete;
  AttachmentWatch& operator=(const AttachmentWatch&) = delete;

  // Stops watching. Never throws.
  void reset() noexcept;
  // True once the budget has run out.
  [[nodiscard]] bool expired() const;
  // Ends the bound of the probe limit. Never throws.
  void EndProbe() noexcept;
  // True while the connection itself has shown no failure (see above): its
  // attachment may then serve another connection.
  [[nodiscard]] bool reusable() const;

 private:
  friend class Status;

  std::uint64_t id_ = 0;              // 0: not registered with the watchdog
  std::shared_ptr<CallClock> clock_;  // null: no attachment
};

}  // namespace pedidos::firebird
