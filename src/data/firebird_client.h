// Private helpers over the Firebird client's object interface: the master
// interface, a status vector that turns failures into EFirebirdError with the
// client library's own text, owning handles that release what they hold on
// every path, and the watch that bounds the database work of one connection
// (and the wait for a server that stops answering).
#pragma once

#include <firebird/Interface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "data/db_error.h"

namespace pedidos::firebird {

// The process-wide master interface of the client library.
[[nodiscard]] Firebird::IMaster* Master();

class AttachmentWatch;
struct CallClock;

// A status vector for one call sequence. Check() throws EFirebirdError when the
// last call failed and clears the vector otherwise.
//
// A Status made for an attachment's watch counts, while it exists, as time
// spent in that attachment's database work: that is what the watch bounds.
// Keep such a Status to the calls it serves, with no waiting on anything else
// in its scope. Statuses nest: the outermost one alive measures.
class Status {
 public:
  // What a call sequence does on a watched attachment. Once the watch's bound
  // has run out only clean-up goes to the database: closing cursors, freeing
  // statements, rolling back and detaching.
  enum class Use { kWork, kCleanup };

  // For calls that belong to no watched attachment.
  Status();
  // For calls on the attachment of `watch` (a watch that watches nothing is
  // allowed: the calls are then not measured). For kWork, throws
  // EAnswerTimeout, before anything is sent, when the bound has already run
  // out.
  explicit Status(const AttachmentWatch& watch, Use use = Use::kWork);
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  [[nodiscard]] Firebird::CheckStatusWrapper* get() { return &wrapper_; }
  // Throws when the last call failed: EAnswerTimeout, its message prefixed
  // with "The database server did not answer within N s: ", when the watch's
  // bound has run out, else EFirebirdError.
  void Check();
  // The error text of the last failed call (empty when none failed).
  [[nodiscard]] std::string ErrorText();
  [[nodiscard]] bool Failed() const;
  // True when the last call failed with `error_code` (an isc_* number)
  // anywhere in its status vector.
  [[nodiscard]] bool FailedWith(std::int64_t error_code) const;
  void Clear() { wrapper_.init(); }

 private:
  std::shared_ptr<CallClock> clock_;  // null when not measured
  Firebird::IStatus* status_;
  Firebird::CheckStatusWrapper wrapper_;
};

// Runs `call` (taking the status vector) once more when it failed with
// "operation was cancelled". A cancel that reaches the engine while the
// statement it was meant for is just ending may stay pending and fail the
// next call instead, once; the watch cancels at most once per connection.
// Meant for the clean-up calls (rollback, detach) that must succeed on a
// connection whose bound has run out.
template <typename Call>
void RunCleanup(Status& status, Call call) {
  call(status.get());
  if (status.FailedWith(isc_cancelled)) {
    status.Clear();
    call(status.get());
  }
}

// Formats a status vector the way the client library prints it.
[[nodiscard]] std::string FormatStatus(Firebird::IStatus* status);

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
      if constexpr (requires(T* t) { t->release(); }) {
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
// after the attach) the watch sums the time the connection spends inside
// Statuses made for it, whatever the calls: statements, fetches,
// commits and lock waits alike, so that time between calls (a connection
// left idle) does not count, unless a Status is kept alive across calls
// (SqlConnection keeps one for the life of an explicit transaction, which
// holds its row locks between calls too). One process-wide watchdog thread checks every
// watch:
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
//
// The watch holds a reference of its own to the attachment, so a late cancel
// never meets a freed one. Create it right after the attach; destroy it after
// the detach. Like the connection, its Statuses belong to one thread at a
// time. A budget of zero
// watches nothing. Not copyable; movable. The watchdog starts with the first
// watch and is joined when the process or the library that holds it unloads.
class AttachmentWatch {
 public:
  AttachmentWatch() = default;
  AttachmentWatch(Firebird::IAttachment* attachment, std::chrono::milliseconds budget,
                  std::chrono::milliseconds cancel_timeout, bool server);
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

 private:
  friend class Status;

  std::uint64_t id_ = 0;  // 0: not watching
  std::shared_ptr<CallClock> clock_;
};

}  // namespace pedidos::firebird
