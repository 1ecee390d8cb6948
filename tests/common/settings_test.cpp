#include "common/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace pedidos {
namespace {

TEST(SettingsTest, FileLinesSetValuesIgnoringCaseOfNamesAndComments) {
  Settings settings;
  ApplySettingsText("# comment\n; other\n\ndatabase = /var/lib/p.fdb \r\nUSER_NAME=alice\nPassword = s e\n",
                    "test.conf", settings);
  EXPECT_EQ(settings.database, "/var/lib/p.fdb");
  EXPECT_EQ(settings.user_name, "alice");
  EXPECT_EQ(settings.password, "s e");
}

TEST(SettingsTest, BadLinesFailNamingTheLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Database = x\nnonsense\n", "a.conf:2: expected 'Name = value'"},
      {"Databse = x\n", "a.conf:1: unknown setting 'Databse'"},
  };
  for (const auto& c : cases) {
    Settings settings;
    try {
      ApplySettingsText(c.text, "a.conf", settings);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const ESettingsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SettingsTest, EnvironmentWinsOverFile) {
  Settings settings;
  ApplySettingsText("Database = from-file\nUser_Name = file-user\n", "f", settings);
  std::map<std::string, std::string> env = {{"PEDIDOS_DATABASE", "from-env"},
                                            {"PEDIDOS_CHAVECRIPTOGRAFIA", "k3y!"}};
  ApplyEnvironment(
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      settings);
  EXPECT_EQ(settings.database, "from-env");
  EXPECT_EQ(settings.user_name, "file-user");
  EXPECT_EQ(settings.cipher_key, "k3y!");
}

TEST(SettingsTest, DescriptionNeverShowsSecrets) {
  Settings settings;
  settings.password = "hunter2";
  settings.cipher_key = "";
  const std::string text = DescribeSettings(settings);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("Password = (set)"), std::string::npos);
  EXPECT_NE(text.find("ChaveCriptografia = (empty)"), std::string::npos);
}

}  // namespace
}  // namespace pedidos
