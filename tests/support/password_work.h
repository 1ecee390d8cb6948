// What the password code derived on this thread while a piece of test code
// ran, for tests that bound a login's cost by counting instead of timing.
#pragma once

#include <utility>

#include "data/password_hash.h"

namespace pedidos::testing {

// The PBKDF2 work one call does on this thread.
template <typename Call>
PasswordWork WorkOf(Call&& call) {
  const PasswordWork before = PasswordWorkOnThisThread();
  std::forward<Call>(call)();
  const PasswordWork after = PasswordWorkOnThisThread();
  return {after.derivations - before.derivations, after.iterations - before.iterations};
}

}  // namespace pedidos::testing
