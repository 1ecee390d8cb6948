// Errors of the data layer. Every failure of a connection, statement or field
// binding travels as an EDatabaseError whose message is the text that becomes a
// fault string or an error packet's message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pedidos {

class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error reported by the Firebird client library or server. The message is the
// client library's own text; the codes are those of its status vector (0 when
// it named none).
class EFirebirdError : public EDatabaseError {
 public:
  EFirebirdError(const std::string& message, std::int32_t sql_code, std::int64_t error_code,
                 bool update_conflict = false, bool value_not_of_its_type = false)
      : EDatabaseError(message),
        sql_code_(sql_code),
        error_code_(error_code),
        update_conflict_(update_conflict),
        value_not_of_its_type_(value_not_of_its_type) {}

  [[nodiscard]] std::int32_t sql_code() const { return sql_code_; }
  // The first error code of the status vector (an isc_* number).
  [[nodiscard]] std::int64_t error_code() const { return error_code_; }
  // True when the statement met a row that a concurrent transaction changed and
  // committed while the statement waited for it.
  [[nodiscard]] bool update_conflict() const { return update_conflict_; }
  // True when a value the statement was given is not one of its column's
  // type: a text that is no number or date ("conversion error from string"),
  // a number out of the column's range or a text longer than the column
  // ("arithmetic exception, numeric overflow, or string truncation"), or
  // bytes the column's character set cannot hold.
  [[nodiscard]] bool value_not_of_its_type() const { return value_not_of_its_type_; }

 private:
  std::int32_t sql_code_;
  std::int64_t error_code_;
  bool update_conflict_;
  bool value_not_of_its_type_;
};

// The code of "no current record for fetch operation" (isc_no_cur_rec): the
// row version a statement was reading went away under it while concurrent
// transactions changed and committed that row.
inline constexpr std::int64_t kNoCurrentRecordError = 335544348;

// The code of "Your user name and password are not defined" (isc_login): the
// server knows no such user, or the password is not that user's.
inline constexpr std::int64_t kLoginError = 335544472;

// The one retry policy for update conflicts, and for rows that a concurrent
// change took from under a statement. Every transaction reads committed and
// waits on locks, so a statement that failed either way has had no effect,
// and running it again reads the row version that was committed meanwhile: it
// then goes through, or reports the change the way it reports any other. Each
// such failure means that another transaction committed a change of the row,
// so the runs make progress, and the connection's answer timeout bounds the
// time they take; the count only guards against the absurd.
inline constexpr int kMaxConflictAttempts = 1000;

// True when a statement whose `attempt`-th run (counted from 1) failed with
// `error` is to run again under that policy.
[[nodiscard]] inline bool RunAgainAfterConflict(const EFirebirdError& error, int attempt) {
  const bool row_changed_under_it =
      error.update_conflict() || error.error_code() == kNoCurrentRecordError;
  return row_changed_under_it && attempt < kMaxConflictAttempts;
}

// A call on a connection whose database work has used up its bound (see
// ConnectionSettings::answer_timeout): the statement that was running when
// the bound ran out was cancelled, or the call was refused before anything
// went to the database. The message is "The database server did not answer
// within N s: " and the client library's text (or, for a refused call, a text
// in its style). It is a failure of the whole connection, not of one statement
// or record: nothing but a rollback and the detach goes to the database on
// that connection afterwards.
class EAnswerTimeout : public EFirebirdError {
 public:
  using EFirebirdError::EFirebirdError;
};

}  // namespace pedidos
