#include "data/embedded_engine.h"

#include <ibase.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "data/db_error.h"

namespace pedidos {
namespace {

constexpr const char* kEngineDefault = "/tmp/firebird";

}  // namespace

void PrepareEmbeddedEngine(const ConnectionSettings& settings) {
  if (!IsLocalDatabase(settings.database)) return;
  const char* set = std::getenv("FIREBIRD_LOCK");
  if (set != nullptr && *set != '\0') return;
  const uid_t user = ::geteuid();
  if (user == 0) return;
  // The engine's own folder when it exists and this user may use it (a
  // member of the group that owns it, for example); never created here, as
  // it would then belong to this user and lock out the others.
  if (::access(kEngineDefault, R_OK | W_OK | X_OK) == 0) return;

  const std::string folder = std::string(kEngineDefault) + "-" + std::to_string(user);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw EDatabaseError("The embedded engine's lock folder " + folder +
                         " cannot be created: " + std::strerror(errno) +
                         ": set FIREBIRD_LOCK to a folder this user may write");
  }
  // Checked whether made just now or found: in a folder everybody may write,
  // another user may have put anything under that name first.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw EDatabaseError("The embedded engine's lock folder " + folder +
                         " is not this user's alone: set FIREBIRD_LOCK to a folder that is");
  }
  ::setenv("FIREBIRD_LOCK", folder.c_str(), 1);
}

bool IsOpenInAnotherEngine(const EFirebirdError& error) {
  return error.error_code() == isc_instance_conflict ||
         std::string_view(error.what()).find("incompatible with current") != std::string_view::npos;
}

}  // namespace pedidos
