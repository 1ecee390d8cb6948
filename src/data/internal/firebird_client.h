// Status and Master: private helpers over the Firebird client's object
// interface: the master interface and a status vector that turns failures into
// EFirebirdError with the client library's own text. The owning handles and the
// watch that bounds the database work of one connection are in
// data/firebird_handles.h.
#pragma once

#include <firebird/Interface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "data/db_error.h"
#include "data/firebird_handles.h"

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
// in its scope. Statuses nest: the outermost one alive measures. Every
// failure it sees (checked, cleared or left when it ends) that shows the
// connection itself broken, and every failure of a clean-up call, marks the
// watch's attachment as not to serve another connection
// (AttachmentWatch::reusable).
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
  void Clear() {
    NoteFailure();
    wrapper_.init();
  }

 private:
  // Marks the watch's attachment when the last call failed in a way that
  // leaves the connection unfit for another use.
  void NoteFailure() noexcept;

  std::shared_ptr<CallClock> clock_;  // null when not measured
  Use use_ = Use::kWork;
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

// True when a failure with these codes shows the connection itself broken or
// unfit for another use: the network or the server gone, the database or the
// attachment shut down, a cancelled call, a handle the client no longer
// knows, or a missing right (the rights of an attachment are those of its
// attach, so a fresh one may hold a right granted since).
[[nodiscard]] bool IsConnectionFailure(std::int64_t error_code);

// Formats a status vector the way the client library prints it.
[[nodiscard]] std::string FormatStatus(Firebird::IStatus* status);

}  // namespace pedidos::firebird
