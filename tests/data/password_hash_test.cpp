// The stored form of supplier passwords: hashes that name their scheme and
// cost, clear text from older databases, and how both verify.
#include "data/password_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace pedidos {
namespace {

constexpr std::array<std::uint8_t, kPasswordSaltSize> kSalt{'d', 'e', 'm', 'o', '-', '0', '0', '1'};

TEST(PasswordHashTest, TheHashIsStandardPbkdf2Sha256InItsEncodedForm) {
  // Computed independently (Python's hashlib.pbkdf2_hmac("sha256", ...,
  // 100000, 12)), so the stored form stays readable by other tools.
  EXPECT_EQ(HashPassword("central123", 100000, kSalt),
            "$pbkdf2-sha256$100000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2");
  EXPECT_EQ(HashPassword("x", 1, kSalt), "$pbkdf2-sha256$1$ZGVtby0wMDE$d3TbHOXI+0pRV5Lh");
}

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
  EXPECT_EQ(HashPassword("p", 999999, kSalt).size(), 50U);
  EXPECT_THROW(static_cast<void>(HashPassword("p", 0, kSalt)), std::invalid_argument);
  EXPECT_THROW(static_cast<void>(HashPassword("p", 1000000, kSalt)), std::invalid_argument);
}

TEST(PasswordHashTest, VerificationOfHashesAndOfClearText) {
  const std::string hash = HashPassword("a\xE7\xFA" "car", 1000, kSalt);
  struct Case {
    const char* given;
    std::string stored;
    bool verifies;
  } cases[] = {
      {"a\xE7\xFA" "car", hash, true},
      {"a\xE7\xFA" "car  ", hash, true},  // trailing blanks do not count, as in SQL
      {"acucar", hash, false},
      {"A\xE7\xFA" "car", hash, false},
      {" a\xE7\xFA" "car", hash, false},  // leading ones do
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

TEST(PasswordHashTest, OnlyTheExactFormCountsAsAHash) {
  const std::string good = "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2";
  ASSERT_TRUE(IsPasswordHash(good));
  // Anything else is clear text: it verifies only when given literally.
  const std::string not_hashes[] = {
      "",
      "central123",
      "$pbkdf2-sha256$",
      "$pbkdf2-sha1$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",
      "$pbkdf2-sha256$01000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",     // leading zero
      "$pbkdf2-sha256$0$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",         // no iterations
      "$pbkdf2-sha256$1000000$ZGVtby0wMDE$e0EA1/CNPhnTAjU",    // seven digits
      "$pbkdf2-sha256$-100$ZGVtby0wMDE$e0EA1/CNPhnTAjU2",
      "$pbkdf2-sha256$1000$ZGVtby0wMD$e0EA1/CNPhnTAjU2",       // short salt
      "$pbkdf2-sha256$1000$ZGVtby0wMDF$e0EA1/CNPhnTAjU2",      // salt's spare bits set
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU",       // short hash
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1/CNPhnTAjU2=",
      "$pbkdf2-sha256$1000$ZGVtby0wMDE$e0EA1_CNPhnTAjU2",      // not base64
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

}  // namespace
}  // namespace pedidos
