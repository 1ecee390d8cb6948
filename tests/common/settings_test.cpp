/*
 * Checks the path of a setting from its sources to its use: text lines of a file are applied to a
 * Settings, environment values are applied over them, and the result is read back. Numeric
 * settings stay text in the struct and are converted, with their bounds checked, only when
 * MaxPacketSizeOf or KeptAttachmentsOf is called. Failures are ESettingsError exceptions whose
 * exact wording is compared. The last two tests go through LoadSettings with real files and the
 * process's own PEDIDOS_SETTINGS variable, so they clear the variable and remove their folder at
 * the end.
 */
#include "common/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

namespace pedidos {
namespace {

// Blanks around the name and the value are dropped, as is the carriage return of a Windows line
// end, but the blank inside "s e" belongs to the password and stays.
TEST(SettingsTest, FileLinesSetValuesIgnoringCaseOfNamesAndComments) {
  Settings settings;
  ApplySettingsText(
      "# comment\n; other\n\ndatabase = /var/lib/p.fdb \r\nUSER_NAME=alice\nPassword = s e\n",
      "test.conf", settings);
  EXPECT_EQ(settings.database, "/var/lib/p.fdb");
  EXPECT_EQ(settings.user_name, "alice");
  EXPECT_EQ(settings.password, "s e");
}

// Lines are counted from 1 and the source name given by the caller leads the message, so the bad
// second line of the first case reports "a.conf:2". An unknown name is an error rather than
// ignored, which is how a misspelt one comes to light.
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
      // This only records the failure and throws nothing, so the loop goes on with the next case.
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const ESettingsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The order of the two calls matters: the environment is applied second and overwrites what the
// file set. A name the lookup answers with nullopt leaves the earlier value alone, as user_name
// shows.
TEST(SettingsTest, EnvironmentWinsOverFile) {
  Settings settings;
  ApplySettingsText("Database = from-file\nUser_Name = file-user\n", "f", settings);
  std::map<std::string, std::string> env = {{"PEDIDOS_DATABASE", "from-env"},
                                            {"PEDIDOS_CHAVECRIPTOGRAFIA", "k3y!"}};
  // The lookup is passed in as a function, so a map can stand for the environment and the
  // process's own variables are not touched.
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
  // The whole description is searched for the value, so a leak under some other setting's line
  // would be caught too.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("Password = (set)"), std::string::npos);
  EXPECT_NE(text.find("ChaveCriptografia = (empty)"), std::string::npos);
}

// Only decimal digits count, with blanks allowed at the ends and leading zeros ignored:
// "000131072" is 131072. Both bounds, 65536 and 2147483647, are themselves accepted.
TEST(SettingsTest, MaxPacketSizeIsANumberOfBytesWithinItsBounds) {
  const std::pair<const char*, std::size_t> valid[] = {
      {"65536", 65536},        {"67108864", 67108864}, {"2147483647", 2147483647},
      {" 1048576\t", 1048576}, {"000131072", 131072},
  };
  for (const auto& [text, bytes] : valid) {
    Settings settings;
    settings.max_packet_size = text;
    EXPECT_EQ(MaxPacketSizeOf(settings), bytes) << text;
  }
  EXPECT_EQ(MaxPacketSizeOf(Settings{}), 67108864u);
  // The default of a fresh Settings and the constant must agree on 64 * 1024 * 1024 = 67108864
  // bytes; changing one without the other fails here.
  EXPECT_EQ(static_cast<std::int64_t>(MaxPacketSizeOf(Settings{})), kDefaultMaxPacketSize);

  // Among these are the neighbours of both bounds, 65535 and 2147483648, and a number too large
  // for 64 bits, which must be refused rather than wrap round into the range. Signs, units,
  // exponents, hexadecimal and blanks between digits are refused as well.
  for (const char* text :
       {"", " ", "0", "65535", "-65536", "+65536", "64M", "64 MiB", "1e6", "0x100000", "1048576.0",
        "1 048 576", "2147483648", "99999999999999999999999999"}) {
    Settings settings;
    settings.max_packet_size = text;
    try {
      (void)MaxPacketSizeOf(settings);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ESettingsError& e) {
      // The message quotes the text exactly as it was set, blanks included, although blanks at the
      // ends are ignored for a valid number.
      EXPECT_EQ(std::string(e.what()), std::string("MaxPacketSize: '") + text +
                                           "' is not a number of bytes from 65536 to 2147483647");
    }
  }
}

// Unlike the packet size, zero is a valid value here, and it is also the default; 1000 is the last
// number accepted.
TEST(SettingsTest, KeptAttachmentsIsAWholeNumberUpToAThousand) {
  const struct {
    const char* text;
    std::size_t count;
  } valid[] = {{"0", 0}, {"25", 25}, {" 1000 ", 1000}, {"007", 7}};
  for (const auto& [text, count] : valid) {
    Settings settings;
    settings.kept_attachments = text;
    EXPECT_EQ(KeptAttachmentsOf(settings), count) << text;
  }
  EXPECT_EQ(KeptAttachmentsOf(Settings{}), 0u) << "the library's default keeps none";
  for (const char* text : {"", "-1", "+1", "1001", "25 connections", "1e3", "0x10", "2.5",
                           "99999999999999999999999999"}) {
    Settings settings;
    settings.kept_attachments = text;
    try {
      (void)KeptAttachmentsOf(settings);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const ESettingsError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("KeptAttachments: '") + text +
                                           "' is not a whole number from 0 to 1000");
    }
  }
  Settings settings;
  ApplyEnvironment(
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "PEDIDOS_KEPTATTACHMENTS") return "12";
        return std::nullopt;
      },
      settings);
  EXPECT_EQ(KeptAttachmentsOf(settings), 12u);
  // The line breaks on both sides make the search match a whole line, so a longer number or name
  // would not pass.
  EXPECT_NE(DescribeSettings(settings).find("\nKeptAttachments = 12\n"), std::string::npos);
}

// The same setting is written by both sources in turn, and the conversion after each step shows
// which text is in force.
TEST(SettingsTest, MaxPacketSizeComesFromTheFileAndTheEnvironment) {
  Settings settings;
  ApplySettingsText("maxpacketsize = 1048576\n", "f", settings);
  EXPECT_EQ(MaxPacketSizeOf(settings), 1048576u);
  ApplyEnvironment(
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "PEDIDOS_MAXPACKETSIZE") return "2097152";
        return std::nullopt;
      },
      settings);
  EXPECT_EQ(MaxPacketSizeOf(settings), 2097152u);
  EXPECT_NE(DescribeSettings(settings).find("\nMaxPacketSize = 2097152\n"), std::string::npos);
}

// A settings file that cannot be read is an error that says why, never a
// silent start on the defaults; a file that was read is remembered, and the
// note for a missing setting names the missing file when none was read.
TEST(SettingsTest, ASettingsFileThatCannotBeReadSaysWhy) {
  // The process number in the name keeps test runs at the same time out of each other's folder.
  const std::string folder =
      std::filesystem::temp_directory_path() / ("pedidos-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/pedidos.conf";
  {
    std::ofstream out(file);
    out << "Database = /var/x.fdb\n";
  }
  // An empty error marks the case in which loading must succeed.
  const struct {
    std::string named;
    std::string error;
  } cases[] = {
      {folder + "/missing.conf",
       "Cannot read the settings file " + folder +
           "/missing.conf (named by PEDIDOS_SETTINGS): No such file or directory"},
      {folder,
       "Cannot read the settings file " + folder + " (named by PEDIDOS_SETTINGS): it is a folder"},
      {file, ""},
  };
  for (const auto& c : cases) {
    // The last argument, 1, lets each case replace the variable left by the one before.
    ASSERT_EQ(setenv("PEDIDOS_SETTINGS", c.named.c_str(), 1), 0);
    try {
      const Settings settings = LoadSettings();
      // Reached only when loading succeeded, so a case that expected an error fails here; in the
      // same way, an unexpected error is compared with the empty text in the handler.
      EXPECT_EQ(c.error, "") << c.named;
      EXPECT_EQ(settings.database, "/var/x.fdb");
      EXPECT_EQ(settings.file, file);
      EXPECT_EQ(SettingsFileNote(settings), "");
    } catch (const ESettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.named;
    }
  }
  // The variable has to go before the note below is asked for, since its text says that it is not
  // set. Left in place, it would also point later tests of this process at a removed folder.
  ASSERT_EQ(unsetenv("PEDIDOS_SETTINGS"), 0);
  EXPECT_EQ(
      SettingsFileNote(Settings{}),
      " (no settings file was read: PEDIDOS_SETTINGS is not set and /etc/pedidos/pedidos.conf "
      "does not exist)");
  std::filesystem::remove_all(folder);
}

// A database file named relative to the settings file is found beside it,
// wherever the program runs from; absolute paths, aliases and server
// strings stay as written.
TEST(SettingsTest, ARelativeDatabaseFileIsBesideTheSettingsFile) {
  const std::string folder = std::filesystem::temp_directory_path() /
                             ("pedidos-settings-relative-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/pedidos.conf";
  // Nothing creates the "data" folder or any of the database files, so the ".." must be resolved
  // from the text of the path alone. The last two entries contain a slash but also a colon, and
  // are left untouched as server strings; a bare name without a slash is left as an alias.
  const struct {
    const char* in_file;
    std::string loaded;
  } databases[] = {
      {"./pedidos.fdb", folder + "/pedidos.fdb"},
      {"data/../orders.fdb", folder + "/orders.fdb"},
      {"/srv/pedidos.fdb", "/srv/pedidos.fdb"},
      {"pedidos", "pedidos"},  // an alias of the engine
      {"localhost:/srv/pedidos.fdb", "localhost:/srv/pedidos.fdb"},
      {"db.example/3051:pedidos", "db.example/3051:pedidos"},
  };
  for (const auto& d : databases) {
    {
      // Opening the stream empties the file of the previous case, and the inner block closes it,
      // so the line is on disk before LoadSettings reads it.
      std::ofstream out(file);
      out << "Database = " << d.in_file << "\n";
    }
    ASSERT_EQ(setenv("PEDIDOS_SETTINGS", file.c_str(), 1), 0);
    EXPECT_EQ(LoadSettings().database, d.loaded) << d.in_file;
  }
  ASSERT_EQ(unsetenv("PEDIDOS_SETTINGS"), 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pedidos
