// Private helpers over the Firebird client's object interface: the master
// interface, a status vector that turns failures into EFirebirdError with the
// client library's own text, owning handles that release what they hold on
// every path, and the watch that bounds the wait for a server that stops
// answering.
#pragma once

#include <firebird/Interface.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "data/db_error.h"

namespace pedidos::firebird {

// The process-wide master interface of the client library.
[[nodiscard]] Firebird::IMaster* Master();

// A status vector for one call sequence. Check() throws EFirebirdError when the
// last call failed and clears the vector otherwise.
//
// While a Status exists, its thread counts as inside a call to the client
// library: that is what an AttachmentWatch measures. Keep a Status to the calls
// it serves, with no waiting on anything else in its scope.
class Status {
 public:
  Status();
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  [[nodiscard]] Firebird::CheckStatusWrapper* get() { return &wrapper_; }
  void Check();
  // The error text of the last failed call (empty when none failed).
  [[nodiscard]] std::string ErrorText();
  [[nodiscard]] bool Failed() const;
  void Clear() { wrapper_.init(); }

 private:
  Firebird::IStatus* status_;
  Firebird::CheckStatusWrapper wrapper_;
};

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

// Bounds how long a thread waits for a server attachment's answers. The
// client library waits without limit for the answer to a request on an
// attached connection: a server process that is stopped (or a host that
// stays up while the server hangs) keeps the calling thread waiting forever.
// While an AttachmentWatch exists, one process-wide watchdog thread checks
// the thread that created it: when that thread has been inside one call
// sequence (the life of its outermost Status) for longer than `limit`, the
// attachment is closed from this side (fb_cancel_abort). The waiting call then
// fails with the client's connection error, prefixed by "The database server
// did not answer within N s: "; the server rolls back the attachment's open
// transaction when it notices the closed connection. A call that waits on a
// row lock longer than `limit` is ended the same way.
//
// Create it on the thread that uses the attachment, right after the attach;
// destroy it after the detach (the watch holds a reference of its own, so a
// late abort never meets a freed attachment). Not copyable; movable. The
// watchdog starts with the first watch and is joined when the process or
// the library that holds it unloads.
class AttachmentWatch {
 public:
  AttachmentWatch() = default;
  AttachmentWatch(Firebird::IAttachment* attachment, std::chrono::milliseconds limit);
  ~AttachmentWatch();
  AttachmentWatch(AttachmentWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  AttachmentWatch& operator=(AttachmentWatch&& other) noexcept;
  AttachmentWatch(const AttachmentWatch&) = delete;
  AttachmentWatch& operator=(const AttachmentWatch&) = delete;

  // Stops watching. Never throws.
  void reset() noexcept;
  // True when the watchdog has closed the attachment.
  [[nodiscard]] bool fired() const;

 private:
  std::uint64_t id_ = 0;  // 0: not watching
};

}  // namespace pedidos::firebird
