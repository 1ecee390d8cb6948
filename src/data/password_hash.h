// Supplier passwords as the FORNECEDORES.FOR_SENHA column stores them.
//
// The service stores every password it writes as a salted PBKDF2-HMAC-SHA256
// hash in one line of text that names its scheme and its cost:
//
//   $pbkdf2-sha256$<iterations>$<salt>$<hash>
//
// <iterations> is a decimal count of 1 to 6 digits without leading zeros,
// <salt> 8 random bytes and <hash> the first 12 bytes of the derived key, both
// in standard base64 without padding (11 and 16 characters). With at most six
// digits the text is at most 50 characters long, the column's size.
//
// A hash verifies only when its cost is at most kMaxPasswordHashIterations:
// the form allows up to 999 999 iterations, but a stored text that claims
// more than the service's maximum is refused without deriving anything, so
// that no stored row can make one verification cost more than that.
//
// Any other stored text is a password kept in the clear by older versions; it
// still verifies, compared in constant time, until the admin tool converts it.
//
// Passwords are compared as the database compares texts: trailing blanks do not
// count, so "abc" and "abc " are the same password, stored or given. Passwords
// are the single-byte text the columns hold (the service's ANSI code page).
//
// Everything here is thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pedidos {

inline constexpr std::string_view kPasswordHashPrefix = "$pbkdf2-sha256$";
// The cost of every hash the service writes. Verification reads the count
// from the stored text, so raising it later keeps old hashes valid.
inline constexpr std::uint32_t kPasswordHashIterations = 100000;
// The highest cost a stored hash may declare and still verify: four times the
// cost the service writes, so that kPasswordHashIterations can be raised up to
// it without converting the stored hashes, and a bound on what one
// verification can cost whatever the database holds. A hash above it never
// verifies (the supplier needs a new password); `pedidos-admin check` names
// such suppliers.
inline constexpr std::uint32_t kMaxPasswordHashIterations = 400000;
inline constexpr std::size_t kPasswordSaltSize = 8;

static_assert(kPasswordHashIterations <= kMaxPasswordHashIterations);

// A new hash of `password` with a random salt and kPasswordHashIterations.
// Fails with std::runtime_error only when the system's random source fails.
[[nodiscard]] std::string HashPassword(std::string_view password);
// The same with a given salt and cost (1..999999 iterations, so also above
// kMaxPasswordHashIterations, as another tool might write), for tests and
// benchmarks. Fails with std::invalid_argument for any other cost.
[[nodiscard]] std::string HashPassword(std::string_view password, std::uint32_t iterations,
                                       std::span<const std::uint8_t, kPasswordSaltSize> salt);

// True when `stored` has the form above, whatever its cost and salt (also
// above kMaxPasswordHashIterations: such a text is a hash that never
// verifies, not a clear-text password).
[[nodiscard]] bool IsPasswordHash(std::string_view stored);

// The iteration count `stored` declares when it is a hash, else 0.
[[nodiscard]] std::uint32_t PasswordHashIterations(std::string_view stored);

// True when verifying a password against `stored` runs a PBKDF2 derivation:
// `stored` is a hash of at most kMaxPasswordHashIterations. Clear text and
// hashes above the maximum verify (or fail) without one.
[[nodiscard]] bool VerificationDerives(std::string_view stored);

// True when `password` is the password `stored` holds: by its hash when
// `stored` is one of at most kMaxPasswordHashIterations, else by constant-time
// comparison with the clear text. A hash above the maximum is false at once,
// whatever the password, without deriving anything.
[[nodiscard]] bool VerifyPassword(std::string_view password, std::string_view stored);

// Spends the time of verifying `password` against a hash of the service's
// cost, for a login that found no stored password to verify: an unknown user
// then answers in the time of a known one.
void SpendPasswordVerification(std::string_view password);

// The PBKDF2 work the calling thread has done so far (hashing, verifying and
// spending alike), for tests and benchmarks that count what a call costs:
// take it before and after the call and subtract.
struct PasswordWork {
  std::uint64_t derivations = 0;
  std::uint64_t iterations = 0;
};
[[nodiscard]] PasswordWork PasswordWorkOnThisThread();

}  // namespace pedidos
