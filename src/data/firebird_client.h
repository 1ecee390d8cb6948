// Private helpers over the Firebird client's object interface: the master
// interface, a status vector that turns failures into EFirebirdError with the
// client library's own text, and owning handles that release what they hold on
// every path.
#pragma once

#include <firebird/Interface.h>

#include <string>
#include <utility>

#include "data/db_error.h"

namespace pedidos::firebird {

// The process-wide master interface of the client library.
[[nodiscard]] Firebird::IMaster* Master();

// A status vector for one call sequence. Check() throws EFirebirdError when the
// last call failed and clears the vector otherwise.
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

}  // namespace pedidos::firebird
