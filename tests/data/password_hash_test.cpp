// The stored form of supplier passwords: hashes that name their scheme and
// cost, clear text from older databases, and how both verify.
#include "data/password_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/password_work.h"

namespace pedidos {
namespace {

// A fixed salt makes the derivation repeatable, so whole hashes can be compared. Called without
// one, HashPassword gives a different text each time.
constexpr std::array<std::uint8_t, kPasswordSaltSize> kSalt{'d', 'e', 'm', 'o', '-', '0', '0', '1'};

TEST(PasswordHashTest, TheHashIsStandardPbkdf2Sha256InItsEncodedForm) {
  // Computed independently (Python's hashlib.pbkdf2_hmac("sha256", ...,
  // 100000, 12)), so the stored form stays readable by other tools.
  EXPECT_EQ(HashPassword("central123", 100000, kSalt),
            "$pbkdf2-sha256$100000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2");
  // One iteration is the lowest count accepted, and it is written without padding.
  EXPECT_EQ(HashPassword("x", 1, kSalt), "$pbkdf2-sha256$1$ZGVtby0wMDE$d3TbHOXI+0pRV5Lh");
}

// Twenty hashes of one password can only all differ when each call takes a salt of its own.
TEST(PasswordHashTest, NewHashesFitTheColumnAndDifferBySalt) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string hash = HashPassword("segredo");
    EXPECT_LE(hash.size(), 50U) << hash;
    EXPECT_TRUE(hash.starts_with("$pbkdf2-sha256$" + std::to_string(kPasswordHashIterations) + "$"))
        << hash;
    EXPECT_TRUE(IsPasswordHash(hash)) << hash;
    EXPECT_TRUE(VerifyPassword("segredo", hash)) << hash;
    seen.insert(hash);
  }
  EXPECT_EQ(seen.size(), 20U);
  // The longest hash fills the 50 characters exactly: 15 for the scheme with its dollar signs, 6
  // digits, a dollar sign, 11 of salt, a dollar sign and 16 of hash. A seventh digit would make it
  // 51, so 1000000 is refused, and so is 0.
  EXPECT_EQ(HashPassword("p", 999999, kSalt).size(), 50U);
  EXPECT_THROW(static_cast<void>(HashPassword("p", 0, kSalt)), std::invalid_argument);
  EXPECT_THROW(static_cast<void>(HashPassword("p", 1000000, kSalt)), std::invalid_argument);
}

// Takes both ways through VerifyPassword: a stored hash is checked by derivation, anything else is
// compared as text. Trailing blanks do not count in either, while letter case, leading blanks and
// missing or extra characters do.
TEST(PasswordHashTest, VerificationOfHashesAndOfClearText) {
  // The literal is split because a hex escape takes in every hex digit that follows it: the c and
  // a of "car" would otherwise become part of \xFA.
  const std::string hash = HashPassword(
      "a\xE7\xFA"
      "car",
      1000, kSalt);
  struct Case {
    const char* given;
    std::string stored;
    bool verifies;
  } cases[] = {
      {"a\xE7\xFA"
       "car",
       hash, true},
      {"a\xE7\xFA"
       "car  ",
       hash, true},  // trailing blanks do not count, as in SQL
      {"acucar", hash, false},
      {"A\xE7\xFA"
       "car",
       hash, false},
      {" a\xE7\xFA"
       "car",
       hash, false},  // leading ones do
      {"", hash, false},
      {"central123", "central123", true},  // clear text of an older database
      {"central123", "central123 ", true},
      {"central123 ", "central123", true},
      {"central12", "central123", false},
      {"central1234", "central123", false},
      {"CENTRAL123", "central123", false},
      {"", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyPassword(c.given, c.stored), c.verifies) << c.given << " / " << c.stored;
  }
}

// Each of the other texts strays from the exact form somewhere. Eleven base64 characters carry 66
// bits and the salt only needs 64, so the two spare bits must be zero; otherwise one salt would
// have several spellings.
TEST(PasswordHashTest, OnlyTheExactFormCountsAsAHash) {
  const std::string good = "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2";
  ASSERT_TRUE(IsPasswordHash(good));
  // Anything else is clear text: it verifies only when given literally.
  const std::string not_hashes[] = {
      "",
      "central123",
      "$pbkdf2-sha256$",
      "$pbkdf2-sha1$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",
      "$pbkdf2-sha256$01000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",   // leading zero
      "$pbkdf2-sha256$0$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",       // no iterations
      "$pbkdf2-sha256$1000000$ZGVtby0wMDE$e0EA1/CNPhnTAjU",  // seven digits
      "$pbkdf2-sha256$-100$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",
      "$pbkdf2-sha256$1000$ZGVtby0wMD$e0EA1/CNPhnTAjU2",   // short salt
      "$pbkdf2-sha256$1000$ZGVtby0wMDF$e0EA1/CNPhnTAjU2",  // salt's spare bits set
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU",   // short hash
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2=",
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1_CNPhnTAjU2",  // not base64
      "$pbkdf2-sha256$1000$ZGVtby0wMDE=e0EA1/CNPhnTAjU2",
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2 ",
      " $pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",
  };
  for (const std::string& text : not_hashes) {
    EXPECT_FALSE(IsPasswordHash(text)) << text;
    EXPECT_TRUE(VerifyPassword(text, text)) << text;
    EXPECT_FALSE(VerifyPassword("something else", text)) << text;
  }
}

using testing::WorkOf;

// A hash above the maximum is still recognized as a hash, so it is not compared as clear text, yet
// its count is refused before any derivation. That bounds the work one verification can cause.
TEST(PasswordHashTest, AHashAboveTheServiceMaximumNeverVerifiesAndDerivesNothing) {
  // Were the default count above the maximum, no newly made hash would ever verify.
  static_assert(kMaxPasswordHashIterations > kPasswordHashIterations);
  struct Case {
    std::uint32_t iterations;
    bool verifies;  // with the right password
    std::uint64_t derived_iterations;
  } cases[] = {
      {1, true, 1},
      {kPasswordHashIterations, true, kPasswordHashIterations},
      {kMaxPasswordHashIterations, true, kMaxPasswordHashIterations},
      {kMaxPasswordHashIterations + 1, false, 0},
      {999999, false, 0},
  };
  for (const Case& c : cases) {
    const std::string hash = HashPassword("certa", c.iterations, kSalt);
    EXPECT_TRUE(IsPasswordHash(hash)) << hash;  // a hash still, never clear text
    EXPECT_EQ(PasswordHashIterations(hash), c.iterations) << hash;
    EXPECT_EQ(VerificationDerives(hash), c.verifies) << hash;
    // The stored hash itself is given as a password too: a refused hash must not match literally
    // either. A wrong password costs the same single derivation as the right one.
    for (const char* given : {"certa", "errada", hash.c_str()}) {
      const bool expected = c.verifies && std::string_view(given) == "certa";
      // Starts as the opposite of what is expected, so a call that never assigned it would fail
      // the check.
      bool verified = !expected;
      const PasswordWork work = WorkOf([&] { verified = VerifyPassword(given, hash); });
      EXPECT_EQ(verified, expected) << given << " / " << hash;
      EXPECT_EQ(work.derivations, c.derived_iterations == 0 ? 0U : 1U) << given << " / " << hash;
      EXPECT_EQ(work.iterations, c.derived_iterations) << given << " / " << hash;
    }
  }
}

// Reading a hash's form or its cost derives nothing. Spending costs one derivation at the default
// count, the same as verifying a freshly made hash.
TEST(PasswordHashTest, TheWorkCounterCountsEveryDerivationAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::uint64_t derivations;
    std::uint64_t iterations;
  } cases[] = {
      {"clear text", [] { static_cast<void>(VerifyPassword("a", "a")); }, 0, 0},
      {"not a hash", [] { static_cast<void>(IsPasswordHash("$pbkdf2-sha256$1000$x$y")); }, 0, 0},
      {"cost of a stored hash",
       [] {
         static_cast<void>(
             PasswordHashIterations("$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2"));
       },
       0, 0},
      {"verifying a hash",
       [] {
         static_cast<void>(VerifyPassword("x", "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2"));
       },
       1, 1000},
      {"spending", [] { SpendPasswordVerification("x"); }, 1, kPasswordHashIterations},
      {"hashing", [] { static_cast<void>(HashPassword("x", 7, kSalt)); }, 1, 7},
  };
  for (const Case& c : cases) {
    const PasswordWork work = WorkOf(c.call);
    EXPECT_EQ(work.derivations, c.derivations) << c.what;
    EXPECT_EQ(work.iterations, c.iterations) << c.what;
  }
  // Per thread: another thread's derivations do not show here.
  const PasswordWork work =
      WorkOf([] { std::thread([] { SpendPasswordVerification("x"); }).join(); });
  // The thread is joined inside the measured call, so its derivation is over before the counter is
  // read, and the 0 does not depend on timing.
  EXPECT_EQ(work.derivations, 0U);
}

}  // namespace
}  // namespace pedidos
