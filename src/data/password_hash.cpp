/*
 * Writes passwords as salted PBKDF2 texts and checks a given password against a stored text. Parse
 * decides the path: a text it accepts is verified by deriving again with the stored salt and
 * count, while one it refuses is compared as clear text. Each derivation goes through Derive,
 * which drops trailing blanks and adds to the calling thread's counters, the only state kept
 * between calls.
 */
#include "data/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/ascii_text.h"

namespace pedidos {
namespace {

// Less than the 32 bytes of one SHA-256 output, so PBKDF2 runs through the iterations once. A
// change must be matched in kDerivedTextSize, or Parse refuses the new hashes.
constexpr std::size_t kDerivedSize = 12;
constexpr std::size_t kSaltTextSize = 11;     // base64 of 8 bytes, unpadded
constexpr std::size_t kDerivedTextSize = 16;  // base64 of 12 bytes
// The most the six digits of the form can declare.
constexpr std::uint32_t kMaxIterations = 999999;

thread_local PasswordWork work_on_this_thread;

struct ParsedHash {
  std::uint32_t iterations = 0;
  std::array<std::uint8_t, kPasswordSaltSize> salt{};
  std::array<std::uint8_t, kDerivedSize> derived{};
};

std::string Base64(const std::uint8_t* bytes, std::size_t size) {
  // 8 bytes give 12 characters, 11 once the '=' is dropped. EVP_EncodeBlock also writes a NUL
  // after them, which lands on the string's own terminator.
  std::string text(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(written));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes unpadded base64 of exactly `out.size()` bytes; false for anything
// else, including a text whose unused low bits are not zero (each byte string
// has one encoding only).
template <std::size_t N>
bool DecodeBase64(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != (4 * N + 2) / 3) return false;
  // EVP_DecodeBlock skips blanks around its input and takes '=' as padding, so both are refused
  // here first.
  for (const char c : text) {
    if (!IsBase64Character(c)) return false;
  }
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  // The decoder counts padding as zero bytes: a salt comes out as 9 bytes, of which the first 8
  // are kept.
  std::vector<unsigned char> decoded(padded.size() / 4 * 3);
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                      static_cast<int>(padded.size())) < 0) {
    return false;
  }
  std::copy_n(decoded.begin(), N, out.begin());
  // 11 characters carry 66 bits and a salt only 64, so four different last characters decode to
  // the same salt; encoding again lets just one of them pass.
  return Base64(out.data(), N) == text;
}

std::optional<ParsedHash> Parse(std::string_view stored) {
  if (!stored.starts_with(kPasswordHashPrefix)) return std::nullopt;
  std::string_view rest = stored.substr(kPasswordHashPrefix.size());
  const std::size_t cost_end = rest.find('$');
  // Six digits fit in 32 bits, and refusing a leading zero also rules out a count of 0, which
  // PasswordHashIterations returns for a text that is no hash.
  if (cost_end == std::string_view::npos || cost_end == 0 || cost_end > 6 || rest[0] == '0') {
    return std::nullopt;
  }
  ParsedHash parsed;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + cost_end, parsed.iterations);
  // from_chars stops at a non-digit without an error, so "12x4" is caught only by the end
  // position.
  if (error != std::errc() || end != rest.data() + cost_end) return std::nullopt;
  rest.remove_prefix(cost_end + 1);
  if (rest.size() != kSaltTextSize + 1 + kDerivedTextSize || rest[kSaltTextSize] != '$') {
    return std::nullopt;
  }
  if (!DecodeBase64(rest.substr(0, kSaltTextSize), parsed.salt) ||
      !DecodeBase64(rest.substr(kSaltTextSize + 1), parsed.derived)) {
    return std::nullopt;
  }
  return parsed;
}

std::array<std::uint8_t, kDerivedSize> Derive(
    std::string_view password, std::uint32_t iterations,
    std::span<const std::uint8_t, kPasswordSaltSize> salt) {
  const std::string_view significant = TrimRight(password, kSpaces);
  // Counted before the derivation runs, so a failed one counts too.
  ++work_on_this_thread.derivations;
  work_on_this_thread.iterations += iterations;
  std::array<std::uint8_t, kDerivedSize> derived{};
  if (PKCS5_PBKDF2_HMAC(significant.data(), static_cast<int>(significant.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(derived.size()), derived.data()) != 1) {
    throw std::runtime_error("The password hash could not be computed");
  }
  return derived;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> Digest(std::string_view text) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::string HashPassword(std::string_view password, std::uint32_t iterations,
                         std::span<const std::uint8_t, kPasswordSaltSize> salt) {
  if (iterations == 0 || iterations > kMaxIterations) {
    throw std::invalid_argument("A password hash takes 1 to 999999 iterations");
  }
  const auto derived = Derive(password, iterations, salt);
  // 15 characters of prefix, up to 6 digits, 11 and 16 of base64 and two '$' make at most 50.
  std::string text(kPasswordHashPrefix);
  text += std::to_string(iterations);
  text += '$';
  text += Base64(salt.data(), salt.size());
  text += '$';
  text += Base64(derived.data(), derived.size());
  return text;
}

std::string HashPassword(std::string_view password) {
  std::array<std::uint8_t, kPasswordSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("No random salt for the password hash");
  }
  return HashPassword(password, kPasswordHashIterations, salt);
}

bool IsPasswordHash(std::string_view stored) { return Parse(stored).has_value(); }

std::uint32_t PasswordHashIterations(std::string_view stored) {
  const std::optional<ParsedHash> hash = Parse(stored);
  return hash ? hash->iterations : 0;
}

bool VerificationDerives(std::string_view stored) {
  // Clear text gives 0, so both bounds are needed: 400000 derives, 0 and 400001 do not.
  const std::uint32_t iterations = PasswordHashIterations(stored);
  return iterations != 0 && iterations <= kMaxPasswordHashIterations;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  if (const std::optional<ParsedHash> hash = Parse(stored)) {
    // Must come before Derive, which would otherwise run as many iterations as the stored text
    // claims.
    if (hash->iterations > kMaxPasswordHashIterations) return false;
    const auto derived = Derive(password, hash->iterations, hash->salt);
    return CRYPTO_memcmp(derived.data(), hash->derived.data(), derived.size()) == 0;
  }
  // Digests of equal size, so that the comparison takes the same time
  // wherever the texts first differ.
  const auto given = Digest(TrimRight(password, kSpaces));
  const auto kept = Digest(TrimRight(stored, kSpaces));
  return CRYPTO_memcmp(given.data(), kept.data(), given.size()) == 0;
}

// The derived key is dropped. The iterations take the time, whatever the salt, and they show in
// the thread's counters as those of a real verification do.
void SpendPasswordVerification(std::string_view password) {
  static constexpr std::array<std::uint8_t, kPasswordSaltSize> kSalt{};
  static_cast<void>(Derive(password, kPasswordHashIterations, kSalt));
}

PasswordWork PasswordWorkOnThisThread() { return work_on_this_thread; }

}  // namespace pedidos
