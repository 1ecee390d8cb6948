#include "data/firebird_client.h"

#include <firebird/Interface.h>

namespace pedidos::firebird {
namespace {

// The first error code and the SQL code of a failed status vector.
void ErrorCodes(Firebird::IStatus* status, std::int32_t& sql_code, std::int64_t& error_code,
                bool& update_conflict) {
  const intptr_t* vector = status->getErrors();
  error_code = 0;
  update_conflict = false;
  for (const intptr_t* p = vector; *p != isc_arg_end;) {
    if (p[0] == isc_arg_gds && error_code == 0) error_code = p[1];
    if (p[0] == isc_arg_gds && p[1] == isc_update_conflict) update_conflict = true;
    // Every argument except the string with a length takes two slots.
    p += p[0] == isc_arg_cstring ? 3 : 2;
  }
  sql_code = isc_sqlcode(vector);
}

}  // namespace

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Status::Status() : status_(Master()->getStatus()), wrapper_(status_) {}

Status::~Status() { status_->dispose(); }

bool Status::Failed() const {
  return (status_->getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

std::string Status::ErrorText() { return Failed() ? FormatStatus(status_) : std::string(); }

void Status::Check() {
  if (!Failed()) return;
  std::int32_t sql_code = 0;
  std::int64_t error_code = 0;
  bool update_conflict = false;
  ErrorCodes(status_, sql_code, error_code, update_conflict);
  std::string message = FormatStatus(status_);
  wrapper_.init();
  throw EFirebirdError(message, sql_code, error_code, update_conflict);
}

std::string FormatStatus(Firebird::IStatus* status) {
  char buffer[4096];
  const unsigned length = Master()->getUtilInterface()->formatStatus(buffer, sizeof buffer, status);
  std::string text(buffer, length < sizeof buffer ? length : sizeof buffer - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace pedidos::firebird
