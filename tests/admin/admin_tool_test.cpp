/*
 * Runs the administration command in-process against Firebird databases and compares its exit
 * codes, standard output and standard error with expected texts. Arguments and a Settings value go
 * through RunTool into RunAdminCommand, whose string streams come back as a Result, so no child
 * process is started. Tests that need tables use a TestDatabase of their own, or in one case a
 * file in the temporary directory, and alter it with direct SQL before running a command on it.
 * Many expectations compare whole messages, so rewording the tool's output means changing the
 * texts here too. The environment variable for a new user's password is state of the whole
 * process, and the test that sets it also clears it.
 */
#include "admin/admin_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/schema.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

// What one run of the command leaves behind. The two texts are kept apart because several tests
// require one of them to be empty while the other holds the message.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// Calls the overload of RunAdminCommand that takes no input stream. Cases that supply a password
// on standard input need the three-argument RunTool below.
Result RunTool(const std::vector<std::string>& args, const Settings& settings) {
  std::ostringstream out, err;
  const int code = RunAdminCommand(args, settings, out, err);
  return {code, out.str(), err.str()};
}

// The input string stands in for standard input. An empty string makes the stream end at once,
// which is how the case of no password given is produced.
Result RunTool(const std::vector<std::string>& args, const Settings& settings,
               const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = RunAdminCommand(args, settings, in, out, err);
  return {code, out.str(), err.str()};
}

// Builds the smallest settings that the tests then vary. The password stays at its default, and
// the path may be empty or carry a host before a colon, so the same helper serves embedded, server
// and faulty configurations.
Settings LocalSettings(const std::string& path) {
  Settings settings;
  settings.database = path;
  settings.user_name = "SYSDBA";
  // The letter y is not a hexadecimal digit, so the escape \xa9 ends before it. A following
  // character from 0-9 or a-f would be swallowed into the escape and change the key.
  settings.cipher_key = "k\xc3\xa9y!";  // UTF-8 for "kéy!"
  return settings;
}

// Follows one database file through its life: created with demo data, refused or accepted by a
// second create, checked under two settings, and dropped. The steps build on each other, so their
// order matters.
TEST(AdminToolTest, CreateWithDemoDataThenCheck) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("pedidos-admin-" + std::to_string(getpid()) + ".fdb"))
                               .string();
  // A file left under the same name would make the plain create below fail, since create refuses
  // an existing database. Removing a file that is not there is no error for std::filesystem.
  std::filesystem::remove(path);
  const Settings settings = LocalSettings(path);

  Result created = RunTool({"create", "--demo"}, settings);
  // An assertion rather than an expectation, because everything after it needs the database this
  // command creates.
  ASSERT_EQ(created.code, kExitOk) << created.err;
  EXPECT_EQ(created.out, "Created database " + path + " with demo data.\n");

  // The same existing database gives two outcomes: with --if-missing a complete one counts as
  // success, while a plain create fails and points to that option.
  Result again = RunTool({"create", "--if-missing"}, settings);
  EXPECT_EQ(again.code, kExitOk);
  EXPECT_NE(again.out.find("already exists"), std::string::npos);
  Result refused = RunTool({"create"}, settings);
  EXPECT_EQ(refused.code, kExitFailure);
  EXPECT_EQ(refused.err,
            "pedidos-admin: Database " + path +
                " already exists; create --if-missing leaves a complete one as it is\n");

  Result checked = RunTool({"check"}, settings);
  ASSERT_EQ(checked.code, kExitOk) << checked.err;
  // The row counts are those of the demo data, so a change to that data has to be followed here.
  EXPECT_NE(checked.out.find("sqlProdutos: 6 rows"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("sqlFornecedores: 3 rows"), std::string::npos);
  EXPECT_NE(checked.out.find("sqlPedidos: 1 rows"), std::string::npos);
  EXPECT_NE(checked.out.find("dspPedidosPorFornecedor"), std::string::npos);
  // The newlines at both ends of the searched text pin it to a whole line, so extra words before
  // or after it on that line would fail the test.
  EXPECT_NE(checked.out.find("\nSupplier logins: no problem found.\n"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("\nOpen orders: none without items.\n"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("\nKept attachments: none (KeptAttachments = 0): every call attaches "
                             "to the database and detaches again.\n"),
            std::string::npos)
      << checked.out;
  // A copy with one field changed. The setting is held as text, and going from the 0 reported
  // above to 25 switches the message from attaching on every call to attachments that stay open.
  Settings kept = settings;
  kept.kept_attachments = "25";
  checked = RunTool({"check"}, kept);
  ASSERT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(checked.out.find("\nKept attachments: up to 25 per instance (KeptAttachments = 25), "
                             "open on the database while the instance runs; restart the instances "
                             "after pedidos-admin upgrade or grant.\n"),
            std::string::npos)
      << checked.out;

  // The database made through the tool is not owned by a TestDatabase, so the test drops it
  // itself, through a ConnectionSettings with the same path and user.
  ConnectionSettings connection;
  connection.database = path;
  connection.user_name = "SYSDBA";
  DropOrdersDatabase(connection);
}

// What check and create --if-missing say of a database that lacks part of
// the schema: one that an interrupted create of an older version left, one
// that is another database, and one made before the assembly lock, which
// --if-missing and upgrade complete.
TEST(AdminToolTest, CheckAndIfMissingTellAnIncompleteDatabaseFromAnOlderOne) {
  // The %s is only a marker that the loop below replaces with the path; the string never goes
  // through a printf-style function.
  const std::string incomplete = "pedidos-admin: Database %s exists but is incomplete (";
  const std::string advice =
      "): the service cannot use it. An interrupted create of an older version leaves such a "
      "database; if it holds nothing you need, remove it and run pedidos-admin create again\n";
  // The two lists of problems can differ. In the first case check names four missing tables, but
  // create --if-missing names three: it leaves out the assembly lock, whose absence alone does not
  // make a database incomplete. The third case rebuilds PEDIDOS without a key or an assigned
  // number, and ITENS_PEDIDO with its key, so only the faults of PEDIDOS are reported.
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // run on a database with the schema
    std::vector<std::string> problems;    // as check lists them
    std::string if_missing_problems;      // as create --if-missing lists them
  } cases[] = {
      {"the first table only",
       {"DROP TABLE ITENS_PEDIDO", "DROP TABLE PEDIDOS", "DROP TABLE PRODUTOS",
        "DROP TABLE MONTAGEM_PEDIDOS"},
       {"table PRODUTOS is missing", "table PEDIDOS is missing", "table ITENS_PEDIDO is missing",
        "table MONTAGEM_PEDIDOS (the assembly lock) is missing (a database made before it: "
        "pedidos-admin "
        "upgrade adds it)"},
       "table PRODUTOS is missing; table PEDIDOS is missing; table ITENS_PEDIDO is missing"},
      {"a column gone",
       {"ALTER TABLE PRODUTOS DROP PRO_QNTDECOMPRAAUTO"},
       {"column PRODUTOS.PRO_QNTDECOMPRAAUTO is missing"},
       "column PRODUTOS.PRO_QNTDECOMPRAAUTO is missing"},
      {"orders without key or number",
       {"DROP TABLE ITENS_PEDIDO", "DROP TABLE PEDIDOS",
        "CREATE TABLE PEDIDOS (PED_CODIGO INTEGER NOT NULL, FOR_CODIGO INTEGER NOT NULL, PED_DATA "
        "DATE, "
        "PED_STATUS CHAR(1))",
        "CREATE TABLE ITENS_PEDIDO (PED_CODIGO INTEGER NOT NULL, PRO_CODIGO INTEGER NOT NULL, "
        "ITP_QNTDE "
        "INTEGER, PRIMARY KEY (PED_CODIGO, PRO_CODIGO))"},
       {"table PEDIDOS has no primary key (PED_CODIGO)",
        "column PEDIDOS.PED_CODIGO is not assigned by the database (neither an identity column nor "
        "set by "
        "a trigger before inserts), so no order can be created"},
       "table PEDIDOS has no primary key (PED_CODIGO); column PEDIDOS.PED_CODIGO is not assigned "
       "by the "
       "database (neither an identity column nor set by a trigger before inserts), so no order can "
       "be "
       "created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh database with the schema and no suppliers, so the statements
    // of one case cannot affect the next.
    const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kSchema);
    for (const std::string& statement : c.statements) db->Exec(statement);
    const Settings settings = LocalSettings(db->settings().database);
    const std::string path = db->settings().database;

    const Result checked = RunTool({"check"}, settings);
    EXPECT_EQ(checked.code, kExitFailure);
    // With parts of the schema missing, check writes nothing to standard output; the whole report
    // is on standard error.
    EXPECT_EQ(checked.out, "");
    std::string expected =
        "pedidos-admin: the database " + path + " lacks what the service needs:\n";
    // The comparison covers the entire text, so the problems must come in the order of the list,
    // one to a line and indented by two spaces.
    for (const std::string& problem : c.problems) expected += "  " + problem + "\n";
    EXPECT_EQ(checked.err, expected);

    // Passing --demo matters here: had the command gone on despite the gaps, it could have
    // inserted demo suppliers. The count of 0 below shows that the refusal comes before that.
    const Result kept = RunTool({"create", "--demo", "--if-missing"}, settings);
    EXPECT_EQ(kept.code, kExitFailure);
    EXPECT_EQ(kept.out, "");
    std::string refusal = incomplete;
    // Replaces exactly the two characters of the marker. The path is then part of the expected
    // text, whatever characters it contains.
    refusal.replace(refusal.find("%s"), 2, path);
    EXPECT_EQ(kept.err, refusal + c.if_missing_problems + advice);
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM FORNECEDORES"), "0");  // nothing written
  }
}

// Two commands can add the missing lock table, and they must leave the same result while reporting
// it in different words. The last part covers a table that exists but has lost its row.
TEST(AdminToolTest, AnOlderDatabaseGetsTheAssemblyLockFromUpgradeOrIfMissing) {
  for (const char* command : {"upgrade", "create"}) {
    SCOPED_TRACE(command);
    // A new database for each command, because the first command repairs the one it is given and
    // would leave the second nothing to do.
    const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kDemo);
    db->Exec("DROP TABLE MONTAGEM_PEDIDOS");
    const Settings settings = LocalSettings(db->settings().database);
    const std::string path = db->settings().database;
    // Run before the repair to show that the missing table makes check fail and that the message
    // names the command that adds it.
    const Result checked = RunTool({"check"}, settings);
    EXPECT_EQ(checked.code, kExitFailure);
    EXPECT_EQ(checked.err,
              "pedidos-admin: the database " + path +
                  " lacks what the service needs:\n  table MONTAGEM_PEDIDOS (the assembly lock) "
                  "is missing (a database made before it: pedidos-admin upgrade adds it)\n");

    // The loop value "create" stands for create --demo --if-missing; a plain create would be
    // refused, since the database exists.
    const Result upgraded = std::string(command) == "upgrade"
                                ? RunTool({"upgrade"}, settings)
                                : RunTool({"create", "--demo", "--if-missing"}, settings);
    EXPECT_EQ(upgraded.code, kExitOk) << upgraded.err;
    // Nothing has run grant on this database, so the role does not exist and both commands end
    // with this hint instead of granting rights on the new table.
    const std::string no_role =
        "The service's role ROLENAME does not exist yet: pedidos-admin grant NAME creates it and "
        "gives it to the service's user NAME.\n";
    EXPECT_EQ(upgraded.out,
              std::string(command) == "upgrade"
                  ? "Added the assembly lock table MONTAGEM_PEDIDOS to " + path + ".\n" + no_role
                  : "Database " + path +
                        " already exists; added the assembly lock table "
                        "MONTAGEM_PEDIDOS.\n" +
                        no_role);
    // The demo data holds three suppliers. A count still at 3 shows that --demo added nothing to a
    // database that was already there.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM FORNECEDORES"), "3");  // the data as it was
    const Result complete = RunTool({"check"}, settings);
    EXPECT_EQ(complete.code, kExitOk) << complete.err;
    // Calling rfind with position 0 can only match at the very start, so a result of 0 means that
    // the output begins with this line. The rest of the report is left open.
    EXPECT_EQ(
        complete.out.rfind("Schema: every table, column and key the service needs is there.\n", 0),
        0u)
        << complete.out;
    // Upgrade can be repeated: once the table is there, a second run changes nothing and says so.
    const Result again = RunTool({"upgrade"}, settings);
    EXPECT_EQ(again.out, "Database " + path + " is up to date; nothing to do.\n");
  }
  // The row alone gone: upgrade puts it back.
  const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kSchema);
  // The table stays and only its row goes, which check reports as a problem of its own: it says
  // that row 1 is absent, not that the table is missing.
  db->Exec("DELETE FROM MONTAGEM_PEDIDOS");
  const Settings settings = LocalSettings(db->settings().database);
  const std::string path = db->settings().database;
  EXPECT_EQ(RunTool({"check"}, settings).err,
            "pedidos-admin: the database " + path +
                " lacks what the service needs:\n  table MONTAGEM_PEDIDOS (the assembly lock) has "
                "no row 1 (a "
                "database made before it: pedidos-admin upgrade adds it)\n");
  EXPECT_EQ(RunTool({"upgrade"}, settings).code, kExitOk);
  EXPECT_EQ(RunTool({"check"}, settings).code, kExitOk);
}

// An upgrade is the owner's: the service's own user is told so before
// anything is tried, and the owner's upgrade gives the service's role the
// new table's rights, so that the service starts on the upgraded database
// without another command.
TEST(AdminToolTest, AnUpgradeIsTheOwnersAndGivesTheRoleTheNewRights) {
  const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kDemo);
  Settings owner = LocalSettings(db->settings().database);
  ASSERT_EQ(RunTool({"grant", "SVC_PEDIDOS"}, owner).code, kExitOk);
  db->Exec("DROP TABLE MONTAGEM_PEDIDOS");
  // Only the user name differs from the owner's settings, so the refusal below can come only from
  // who is asking.
  Settings service = owner;
  service.user_name = "SVC_PEDIDOS";
  // This refusal must leave the table missing, because the owner's run right after it still
  // reports adding it.
  const Result refused = RunTool({"upgrade"}, service);
  EXPECT_EQ(refused.code, kExitFailure);
  EXPECT_EQ(
      refused.err,
      "pedidos-admin: upgrade adds to the schema, which only the database's owner (SYSDBA) or "
      "SYSDBA may do, not SVC_PEDIDOS: run it with the owner's settings (PEDIDOS_USER_NAME and "
      "PEDIDOS_PASSWORD for this command)\n");
  const Result upgraded = RunTool({"upgrade"}, owner);
  EXPECT_EQ(upgraded.code, kExitOk) << upgraded.err;
  EXPECT_EQ(upgraded.out,
            "Added the assembly lock table MONTAGEM_PEDIDOS to " + db->settings().database +
                ".\nGranted to the role ROLENAME: SELECT, UPDATE on MONTAGEM_PEDIDOS.\n");
  // Run as the service's user, not the owner, since an owner would pass whether or not the role
  // had received the new rights.
  const Result checked = RunTool({"check"}, service);
  EXPECT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(
      checked.out.find("Database user: SVC_PEDIDOS with the role ROLENAME holds the rights the "
                       "service needs."),
      std::string::npos)
      << checked.out;
}

// The demo data brings 3 suppliers with hashed passwords, and the two inserted here have clear
// text. The first run therefore reports 2 converted and 3 already hashed, and the second 0 and 5,
// which shows that a hash is never hashed again.
TEST(AdminToolTest, HashPasswordsConvertsTheClearTextOnesAndTellsHowMany) {
  const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kDemo);
  db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (4, 'a', 'um')");
  db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (5, 'b', 'dois')");
  Settings settings = LocalSettings(db->settings().database);
  settings.user_name = db->settings().user_name;
  settings.password = db->settings().password;

  const Result first = RunTool({"hash-passwords"}, settings);
  ASSERT_EQ(first.code, kExitOk) << first.err;
  EXPECT_EQ(first.out,
            "Converted 2 clear-text supplier passwords to hashes; 3 already hashed, 0 without a "
            "password.\n");
  // Counts by the stored prefix rather than trusting the command's report: 3 demo suppliers and 2
  // converted ones make 5.
  EXPECT_EQ(
      db->Scalar(
          "SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_SENHA STARTING WITH '$pbkdf2-sha256$'"),
      "5");
  const Result second = RunTool({"hash-passwords"}, settings);
  EXPECT_EQ(second.out,
            "Converted 0 clear-text supplier passwords to hashes; 5 already hashed, 0 without a "
            "password.\n");
  // The command takes no arguments, so an extra word is a usage error, not something to ignore.
  EXPECT_EQ(RunTool({"hash-passwords", "now"}, settings).code, kExitUsage);
}

// Hashes that never verify and user names held by several suppliers are
// warned of by code, never by password, hash or user name; the check still
// succeeds, since the service runs on such data.
// Open orders without items, which a data client may insert, are named (the
// first ten); a closed one without items is no concern.
TEST(AdminToolTest, CheckWarnsOfOpenOrdersWithoutItems) {
  const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kDemo);
  Settings settings = LocalSettings(db->settings().database);
  settings.user_name = db->settings().user_name;
  // The demo data already holds order 1 and the database assigns the numbers, so these twelve
  // become 2 to 13. The warning counts all 12 but lists only ten, 2 to 11.
  for (int n = 0; n < 12; ++n) {
    db->Exec(
        "INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (2, '2027-01-01', 'A')");
  }
  // This order takes the next number and has no items either, but its status is 'F'. The count in
  // the warning must stay at 12, not rise to 13.
  db->Exec("INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (2, '2027-01-01', 'F')");
  const Result checked = RunTool({"check"}, settings);
  EXPECT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(checked.out.find("\nOpen orders: warning: 12 open orders without items (the first ten: "
                             "2, 3, 4, 5, 6, 7, 8, 9, 10, 11): the assembly adds to an open order "
                             "only due products of its supplier; close them or give them items.\n"),
            std::string::npos)
      << checked.out;
}

// The suppliers below sit on both sides of each rule: iteration counts at and above the maximum,
// and user names that are equal, nearly equal or absent. Both kinds of finding are warnings, so
// check still exits with success.
TEST(AdminToolTest, CheckWarnsOfHashesAboveTheMaximumAndOfSharedUserNames) {
  const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kDemo);
  // Well-formed hashes (their derived part need not match anything).
  const auto hash = [](std::uint32_t iterations) {
    return "$pbkdf2-sha256$" + std::to_string(iterations) + "$ZGVtby0wMDE$e0EA1/CNPhnTAjU2";
  };
  // A null user name or an empty password becomes SQL NULL. Other values are put between single
  // quotes as they stand, so they must not contain a quote themselves.
  const auto supplier = [&](int code, const char* usuario, const std::string& senha) {
    db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (" +
             std::to_string(code) + ", " + (usuario ? "'" + std::string(usuario) + "'" : "NULL") +
             ", " + (senha.empty() ? "NULL" : "'" + senha + "'") + ")");
  };
  // Above the maximum of 400000, so this hash gets a warning. Supplier 7 exceeds it by just one
  // and gets one too, while supplier 5, exactly at the maximum, gets none.
  supplier(4, "caro", hash(999999));
  supplier(5, "limite", hash(400000));  // the maximum still verifies
  supplier(6, "dup", "senha-clara");
  supplier(7, "trio", hash(400001));
  supplier(8, "dup ", hash(100000));  // trailing blanks do not count, as in the login
  supplier(9, "Dup", "x");            // case does
  // A supplier without a password still counts as holding the user name, so the shared group is 7,
  // 10 and 11.
  supplier(10, "trio", "");
  supplier(11, "trio", hash(100000));
  // Two suppliers without a user name are not reported as sharing one: NULL does not count as a
  // name.
  supplier(12, nullptr, "x");
  supplier(13, nullptr, "y");
  // This user name begins with an escape character, which a terminal could act on. The search at
  // the end of the test requires that byte to be absent from the output.
  supplier(14, "\x1B[31m", "z");
  Settings settings = LocalSettings(db->settings().database);
  settings.user_name = db->settings().user_name;
  settings.password = db->settings().password;

  const Result checked = RunTool({"check"}, settings);
  EXPECT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_EQ(checked.err, "");
  // The same ending follows both groups of suppliers, so it is written once and appended twice in
  // the report.
  const std::string shared =
      " hold the same user name, so identification is ambiguous: a login with it tries the first "
      "4 of them the database returns, verifies at most 2 hashed passwords, and identifies the "
      "first that verifies; give each a user name of its own.\n";
  // Four warnings: two for hashes, on suppliers 4 and 7, and two for shared names, on suppliers 6
  // and 8 and on 7, 10 and 11. Supplier 7 appears in both kinds.
  const std::string report =
      "Supplier logins: 4 warnings.\n"
      "  warning: supplier 4: the password hash declares 999999 iterations, above the maximum of "
      "400000, so it never verifies; give the supplier a new password.\n"
      "  warning: supplier 7: the password hash declares 400001 iterations, above the maximum of "
      "400000, so it never verifies; give the supplier a new password.\n"
      "  warning: suppliers 6, 8" +
      shared + "  warning: suppliers 7, 10, 11" + shared;
  // Guards the subtraction on the next line. The sizes are unsigned, so a shorter output would
  // wrap around to a huge position and make substr throw.
  ASSERT_GE(checked.out.size(), report.size()) << checked.out;
  EXPECT_EQ(checked.out.substr(checked.out.size() - report.size()), report) << checked.out;
  // The salt is searched for apart from the whole hashes, so that printing only part of a hash
  // would fail as well.
  for (const std::string& secret :
       {hash(999999), hash(400001), std::string("ZGVtby0wMDE"), std::string("senha-clara"),
        std::string("dup"), std::string("trio"), std::string("\x1B")}) {
    EXPECT_EQ(checked.out.find(secret), std::string::npos) << secret;
  }
}

// On the embedded engine users are names only, but rights hold all the same:
// grant gives the service's user exactly the service's rights, a second run
// changes nothing, and check tells the owner, the service's user and a user
// without the role apart.
TEST(AdminToolTest, GrantGivesTheServiceRightsAndCheckTellsTheUsersApart) {
  const auto db = testing::TestDatabase::Embedded(testing::TestDatabase::Content::kDemo);
  const Settings owner = LocalSettings(db->settings().database);
  // Four tables with four rights each and one table with two make the 18 rights counted further
  // down. The same text must appear when grant hands them out and when check reports all of them
  // as missing.
  const std::string tables =
      "SELECT, INSERT, UPDATE, DELETE on PRODUTOS; SELECT, INSERT, UPDATE, DELETE on "
      "FORNECEDORES; SELECT, INSERT, UPDATE, DELETE on PEDIDOS; SELECT, INSERT, UPDATE, DELETE "
      "on ITENS_PEDIDO; SELECT, UPDATE on MONTAGEM_PEDIDOS";

  // The name is given in lower case and reported as SVC_PEDIDOS. The second run spells it in mixed
  // case and must find the same user already holding the role.
  const Result first = RunTool({"grant", "svc_pedidos"}, owner);
  ASSERT_EQ(first.code, kExitOk) << first.err;
  EXPECT_EQ(first.out,
            "Created the role ROLENAME.\n"
            "Granted to the role ROLENAME: " +
                tables +
                ".\n"
                "Granted the role ROLENAME to SVC_PEDIDOS.\n");
  const Result second = RunTool({"grant", "SVC_Pedidos"}, owner);
  ASSERT_EQ(second.code, kExitOk) << second.err;
  EXPECT_EQ(second.out,
            "The role ROLENAME exists already.\n"
            "The role ROLENAME holds every right the service needs already.\n"
            "SVC_PEDIDOS holds the role ROLENAME already.\n");
  // Exactly eighteen table rights and one membership, none with grant option.
  EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = 'ROLENAME'"),
            "18");
  // Looks for rights wider or narrower than intended: a grant option that lets the holder pass a
  // right on, or a right limited to one column.
  EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER IN ('ROLENAME', "
                       "'SVC_PEDIDOS') AND (RDB$GRANT_OPTION <> 0 OR RDB$FIELD_NAME IS NOT NULL)"),
            "0");
  // Firebird records membership of a role in the same system table, with the role's name in the
  // relation column. The user's own entry must therefore be the role and not a table.
  EXPECT_EQ(db->Scalar("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = "
                       "'SVC_PEDIDOS'"),
            "ROLENAME");

  // The owner passes the check, since no right is lacking, but running the service that way draws
  // a warning.
  const Result as_owner = RunTool({"check"}, owner);
  ASSERT_EQ(as_owner.code, kExitOk) << as_owner.err;
  EXPECT_NE(as_owner.out.find(
                "\nDatabase user: warning: the service runs as the database owner (SYSDBA), with "
                "every right on the database; give a user of the service's own the service's "
                "rights with pedidos-admin grant NAME (the embedded engine takes any user name) "
                "and set User_Name to NAME.\nSupplier logins:"),
            std::string::npos)
      << as_owner.out;

  Settings service = owner;
  service.user_name = "svc_pedidos";
  const Result as_service = RunTool({"check"}, service);
  ASSERT_EQ(as_service.code, kExitOk) << as_service.err;
  EXPECT_NE(as_service.out.find("sqlProdutos: 6 rows"), std::string::npos) << as_service.out;
  EXPECT_NE(as_service.out.find("\nDatabase user: SVC_PEDIDOS with the role ROLENAME holds the "
                                "rights the service needs.\nSupplier logins:"),
            std::string::npos)
      << as_service.out;

  // More than the service needs is a warning, by check and by grant.
  db->Exec("GRANT REFERENCES ON PRODUTOS TO ROLE ROLENAME");
  // The extra rights come by different routes: REFERENCES through the role, this one directly to
  // the user and for one column, and the next as a SELECT that the role already gives but now with
  // the grant option.
  db->Exec("GRANT UPDATE (PRO_VALOR) ON PRODUTOS TO USER SVC_PEDIDOS");
  db->Exec("GRANT SELECT ON PEDIDOS TO USER SVC_PEDIDOS WITH GRANT OPTION");
  const Result with_extra = RunTool({"check"}, service);
  EXPECT_EQ(with_extra.code, kExitOk) << with_extra.err;
  EXPECT_NE(with_extra.out.find(
                "  warning: SVC_PEDIDOS also holds SELECT on PEDIDOS with grant option; UPDATE "
                "(PRO_VALOR) on PRODUTOS; REFERENCES on PRODUTOS, which the service does not "
                "need; revoke them.\n"),
            std::string::npos)
      << with_extra.out;
  // Grant warns only of what the role holds too much, REFERENCES. The two rights given directly to
  // the user appear in check's warning but not here.
  EXPECT_EQ(RunTool({"grant", "svc_pedidos"}, owner).out,
            "The role ROLENAME exists already.\n"
            "The role ROLENAME holds every right the service needs already.\n"
            "SVC_PEDIDOS holds the role ROLENAME already.\n"
            "warning: the role ROLENAME also holds REFERENCES on PRODUTOS, which the service "
            "does not need; revoke it.\n");

  // A right taken away is named, and grant gives back just that.
  db->Exec("REVOKE DELETE ON ITENS_PEDIDO FROM ROLE ROLENAME");
  // One missing right makes check fail, although the extra rights granted above are still there
  // and would only cause a warning.
  const Result lacking = RunTool({"check"}, service);
  EXPECT_EQ(lacking.code, kExitFailure);
  EXPECT_EQ(lacking.err,
            "pedidos-admin: the database user SVC_PEDIDOS lacks rights the service needs: DELETE "
            "on ITENS_PEDIDO; grant them with pedidos-admin grant SVC_PEDIDOS, run with the "
            "database owner's settings\n");
  // The schema line is written before the rights are examined, so it is present although the
  // command fails; nothing of the later report follows it.
  EXPECT_EQ(lacking.out, "Schema: every table, column and key the service needs is there.\n");
  const Result regrant = RunTool({"grant", "svc_pedidos"}, owner);
  EXPECT_NE(regrant.out.find("Granted to the role ROLENAME: DELETE on ITENS_PEDIDO.\n"),
            std::string::npos)
      << regrant.out;
  EXPECT_EQ(RunTool({"check"}, service).code, kExitOk);

  // A user never granted the role gets no right at all, and check says why.
  Settings stranger = owner;
  // No grant has ever named this user. The message below therefore lists the full set of rights
  // and adds that the attachment is made without the role.
  stranger.user_name = "outro";
  const Result without_role = RunTool({"check"}, stranger);
  EXPECT_EQ(without_role.code, kExitFailure);
  EXPECT_EQ(without_role.err,
            "pedidos-admin: the database user OUTRO lacks rights the service needs: " + tables +
                "; it attaches without the role ROLENAME (the role is missing or not granted to "
                "OUTRO); grant them with pedidos-admin grant OUTRO, run with the database "
                "owner's settings\n");
  // And the engine enforces it: the data module cannot open as that user.
  ConnectionSettings outro = db->settings();
  outro.user_name = "outro";
  // Constructing the data module has to throw. Reaching the line after it is recorded as a
  // failure, and an exception of another type is not caught here and would fail the test too.
  try {
    TDMPedidos module(outro);
    ADD_FAILURE() << "opened without the role";
  } catch (const EFirebirdError& e) {
    EXPECT_NE(std::string(e.what()).find("no permission for SELECT access to TABLE PRODUTOS"),
              std::string::npos)
        << e.what();
  }
}

// Names and passwords are checked before anything reaches the database (the
// server named here does not exist); a password is never echoed.
TEST(AdminToolTest, CreateUserAndGrantRefuseBadNamesAndPasswords) {
  // A value inherited from the environment would win over the input given in the cases below, so
  // it is cleared first.
  unsetenv(kNewUserPasswordVariable);
  // The host before the colon is what makes this a server address. The path without one below
  // means the embedded engine, for which create-user is refused.
  const Settings server = LocalSettings("no-such-host.invalid:/nowhere/pedidos.fdb");
  const Settings embedded = LocalSettings("/nowhere/pedidos.fdb");
  const std::string name_rule =
      "pedidos-admin: a user name is an ASCII letter followed by ASCII letters, digits and '_'\n";
  // The texts are compared as beginnings of standard error, since usage errors go on with a
  // pointer to the help. A malformed command line or name gives kExitUsage, an unacceptable
  // password kExitFailure. Two inputs sit just past a limit, 32 characters against 31 and 256
  // bytes against 255, and the input with a zero byte is built with its length, 6, because a plain
  // literal would end at that byte.
  struct Case {
    std::vector<std::string> args;
    const Settings* settings;
    std::string input;
    int code;
    std::string err_start;
  } cases[] = {
      {{"create-user"},
       &server,
       "",
       kExitUsage,
       "pedidos-admin: create-user takes exactly one NAME\n"},
      {{"grant", "a", "b"},
       &server,
       "",
       kExitUsage,
       "pedidos-admin: grant takes exactly one NAME\n"},
      {{"create-user", ""}, &server, "pw\n", kExitUsage, name_rule},
      {{"create-user", "1abc"}, &server, "pw\n", kExitUsage, name_rule},
      {{"grant", "svc\"; DROP TABLE PRODUTOS --"}, &server, "", kExitUsage, name_rule},
      {{"grant", "svc$"}, &server, "", kExitUsage, name_rule},
      {{"create-user", "Jos\xc3\xa9"}, &server, "pw\n", kExitUsage, name_rule},
      {{"create-user", std::string(32, 'a')},
       &server,
       "pw\n",
       kExitUsage,
       "pedidos-admin: a user name has at most 31 characters\n"},
      {{"grant", "public"},
       &server,
       "",
       kExitUsage,
       "pedidos-admin: PUBLIC stands for every user; name the service's own user\n"},
      {{"create-user", "SysDba"},
       &server,
       "pw\n",
       kExitUsage,
       "pedidos-admin: SYSDBA is the server's administrator, with every right; name the "
       "service's own user\n"},
      {{"create-user", "svc"},
       &embedded,
       "pw\n",
       kExitFailure,
       "pedidos-admin: create-user needs a Firebird server: Database names a file for the "
       "embedded engine, which has no users of its own (it takes any user name, without a "
       "password); run pedidos-admin grant SVC and set User_Name to SVC\n"},
      {{"create-user", "svc"},
       &server,
       "",
       kExitFailure,
       "pedidos-admin: no password given: set PEDIDOS_NEW_USER_PASSWORD or write it on "
       "standard input\n"},
      {{"create-user", "svc"},
       &server,
       "\n",
       kExitFailure,
       "pedidos-admin: the password is empty\n"},
      {{"create-user", "svc"},
       &server,
       "tab\there\n",
       kExitFailure,
       "pedidos-admin: the password holds a control character (byte 0x09); choose one without\n"},
      {{"create-user", "svc"},
       &server,
       "del\x7f\n",
       kExitFailure,
       "pedidos-admin: the password holds a control character (byte 0x7F); choose one without\n"},
      {{"create-user", "svc"},
       &server,
       std::string("nul\0x\n", 6),
       kExitFailure,
       "pedidos-admin: the password holds a control character (byte 0x00); choose one without\n"},
      {{"create-user", "svc"},
       &server,
       "servi\xc3\xa7o\n",
       kExitFailure,
       "pedidos-admin: the password holds a character outside ASCII, which the client library "
       "cannot pass on in every locale; choose one of printable ASCII characters\n"},
      {{"create-user", "svc"},
       &server,
       std::string(256, 'p') + "\n",
       kExitFailure,
       "pedidos-admin: the password is longer than 255 bytes\n"},
  };
  for (const Case& c : cases) {
    const Result result = RunTool(c.args, *c.settings, c.input);
    EXPECT_EQ(result.code, c.code) << c.err_start;
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start);
    EXPECT_EQ(result.out, "");
    // Inputs of up to two characters hold no password worth searching for. For the others the
    // first three bytes are enough, so even a partial echo would be noticed.
    if (c.input.size() > 2) {
      EXPECT_EQ(result.err.find(c.input.substr(0, 3)), std::string::npos) << result.err;
    }
  }
  // The variable wins over standard input, and is checked the same way.
  setenv(kNewUserPasswordVariable, "bad\rpassword", 1);
  const Result from_variable = RunTool({"create-user", "svc"}, server, "good\n");
  // Cleared before the expectations are evaluated, so the next run here and later tests in this
  // process do not see it.
  unsetenv(kNewUserPasswordVariable);
  EXPECT_EQ(from_variable.code, kExitFailure);
  EXPECT_EQ(from_variable.err,
            "pedidos-admin: the password holds a control character (byte 0x0D); choose one "
            "without\n");
  // A password that passes goes on to the connection, which fails here.
  const Result connects = RunTool({"create-user", "svc"}, server, "it's:fine\r\n");
  EXPECT_EQ(connects.code, kExitFailure);
  EXPECT_EQ(connects.err.find("it's"), std::string::npos) << connects.err;
  // The refusals of a password all contain this word, so its absence shows that the failure came
  // from a later step, the connection to a host that does not exist.
  EXPECT_EQ(connects.err.find("password"), std::string::npos) << connects.err;
}

// Checks the round trip through both commands and that the text is converted to a single-byte code
// page before it is enciphered.
TEST(AdminToolTest, EncipherThenDecipherGivesTheTextBack) {
  const Settings settings = LocalSettings("/unused.fdb");
  const std::string plain = "Jo\xc3\xa3o 42";  // "João 42" in UTF-8
  Result enciphered = RunTool({"encipher", plain}, settings);
  ASSERT_EQ(enciphered.code, kExitOk) << enciphered.err;
  // Drops the newline that ends the output, leaving only the hexadecimal digits to pass to
  // decipher.
  const std::string hex = enciphered.out.substr(0, enciphered.out.size() - 1);
  // The text has 7 characters but 8 bytes in UTF-8. Two digits plus two for each character make
  // 16; enciphering the UTF-8 bytes directly would give 18.
  EXPECT_EQ(hex.size(), 2u + 2u * 7u);
  Result deciphered = RunTool({"decipher", hex}, settings);
  ASSERT_EQ(deciphered.code, kExitOk) << deciphered.err;
  EXPECT_EQ(deciphered.out, plain + "\n");
}

// Each faulty Settings value below breaks one thing and leaves the rest usable, so the error can
// be traced to that setting.
TEST(AdminToolTest, ErrorsAndExitCodes) {
  Settings no_key = LocalSettings("/unused.fdb");
  no_key.cipher_key.clear();
  Settings no_database = LocalSettings("");
  Settings bad_code_page = LocalSettings("/unused.fdb");
  bad_code_page.ansi_code_page = "437";
  Settings bad_packet_size = LocalSettings("/unused.fdb");
  // The value must be a plain number of bytes, so a size with a unit suffix is refused, not
  // converted.
  bad_packet_size.max_packet_size = "64M";
  Settings bad_kept = LocalSettings("/unused.fdb");
  bad_kept.kept_attachments = "-1";
  // The usage cases run with the settings that lack a key and still report the argument problem,
  // so arguments are checked before settings. A wait of 1e3 is refused although 1000 would be
  // within 9999, because only plain digits are accepted. The last column may match anywhere in
  // standard error.
  struct Case {
    std::vector<std::string> args;
    const Settings* settings;
    int code;
    const char* err_part;
  } cases[] = {
      {{}, &no_key, kExitUsage, "no command given"},
      {{"frobnicate"}, &no_key, kExitUsage, "unknown command 'frobnicate'"},
      {{"encipher"}, &no_key, kExitUsage, "encipher takes exactly one TEXT"},
      {{"create", "--bogus"}, &no_key, kExitUsage, "unknown option for create: --bogus"},
      {{"check", "x"}, &no_key, kExitUsage, "check takes no arguments but --wait SECONDS"},
      {{"check", "--wait", "1e3"},
       &no_key,
       kExitUsage,
       "check --wait takes a number of seconds, at most 9999"},
      {{"encipher", "x"}, &no_key, kExitFailure, "ChaveCriptografia"},
      {{"decipher", "ZZ00"}, &no_database, kExitFailure, "is not a valid hexadecimal value"},
      {{"check"}, &no_database, kExitFailure, "Missing Database property"},
      {{"settings", "--bogus"}, &no_key, kExitUsage, "settings takes only --check"},
      {{"settings", "--check"},
       &no_database,
       kExitFailure,
       "pedidos-admin: Database: the setting is empty"},
      {{"settings", "--check"}, &no_key, kExitFailure, "pedidos-admin: ChaveCriptografia"},
      {{"settings", "--check"},
       &bad_code_page,
       kExitFailure,
       "pedidos-admin: AnsiCodePage: unsupported code page '437'"},
      {{"settings", "--check"},
       &bad_packet_size,
       kExitFailure,
       "pedidos-admin: MaxPacketSize: '64M' is not a number of bytes from 65536 to 2147483647"},
      {{"settings", "--check"},
       &bad_kept,
       kExitFailure,
       "pedidos-admin: KeptAttachments: '-1' is not a whole number from 0 to 1000"},
      // check refuses what the service would refuse, before the database.
      {{"check"},
       &no_key,
       kExitFailure,
       "pedidos-admin: ChaveCriptografia: the cipher key is empty"},
      {{"check"}, &bad_packet_size, kExitFailure, "pedidos-admin: MaxPacketSize: '64M'"},
  };
  for (const auto& c : cases) {
    Result result = RunTool(c.args, *c.settings);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
  }
  // Help has to work even when the settings are unusable, here without a cipher key.
  EXPECT_EQ(RunTool({"--help"}, no_key).code, kExitOk);
  // A usage error names the problem and where the help is, not the whole help.
  const Result usage = RunTool({"check", "x"}, no_key);
  EXPECT_EQ(usage.err,
            "pedidos-admin: check takes no arguments but --wait SECONDS\nRun pedidos-admin --help "
            "for the "
            "commands and their arguments.\n");
  // Success is silent on both streams. The test never creates this database file, so the command
  // judges the values of the settings without opening the database.
  const Result complete = RunTool({"settings", "--check"}, LocalSettings("/unused.fdb"));
  EXPECT_EQ(complete.code, kExitOk) << complete.err;
  EXPECT_EQ(complete.out + complete.err, "");
}

// The password and the cipher key are the two secrets here; the listing must contain neither,
// while ordinary settings such as the path are shown.
TEST(AdminToolTest, SettingsNeverShowSecrets) {
  Settings settings = LocalSettings("/var/p.fdb");
  settings.password = "s3cr3t-pw";
  Result shown = RunTool({"settings"}, settings);
  EXPECT_EQ(shown.code, kExitOk);
  EXPECT_NE(shown.out.find("Database = /var/p.fdb"), std::string::npos);
  EXPECT_EQ(shown.out.find("s3cr3t-pw"), std::string::npos);
  // Searches for the exact UTF-8 bytes that LocalSettings puts into the key.
  EXPECT_EQ(shown.out.find("k\xc3\xa9y!"), std::string::npos);
  // What the setting with a cost on the database server does, as a comment.
  settings.database = "db.example.org:/srv/p.fdb";
  settings.kept_attachments = "25";
  shown = RunTool({"settings"}, settings);
  EXPECT_NE(shown.out.find("\nKeptAttachments = 25\n"), std::string::npos) << shown.out;
  // With a host in the database setting the wording differs from that for a local file: it states
  // the load on the server, 25 attachments per instance and one more during a MontaPedidos, so up
  // to 26. The leading # marks the line as a comment in the listing.
  EXPECT_NE(shown.out.find("\n# Kept attachments: up to 25 per instance (KeptAttachments = 25), "
                           "open on the database server (25 attachments per instance, one more "
                           "during a MontaPedidos) while the instance runs; restart the instances "
                           "after pedidos-admin upgrade or grant.\n"),
            std::string::npos)
      << shown.out;
}

}  // namespace
}  // namespace pedidos
