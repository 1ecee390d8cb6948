// The client guide (docs/clients.md) and the README's client quick start,
// checked against the service: the cipher's test vectors against the cipher
// itself, and every worked example run as printed, against pedidos-httpd on
// a fresh embedded demo database, its output compared with the output the
// guide shows (the Java and .NET examples generated from the WSDL and
// compiled first, with the guide's commands). And PHP's SoapClient as a data
// client with PHP's natural values. Skips a toolkit that is not installed
// (scripts/install-deps installs them all); Axis and Mono fail instead when
// PEDIDOS_REQUIRE_SERVER=1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "common/ansi_text.h"
#include "funcoes/criptografia.h"
#include "host/client_test_support.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
const std::string kSourceDir = PEDIDOS_SOURCE_DIR;
const std::string kProviderClient = PEDIDOS_PROVIDER_CLIENT;
const std::string kZeepDataClient = PEDIDOS_ZEEP_DATA_CLIENT;

std::string Guide() { return ReadText(kSourceDir + "/docs/clients.md"); }

// The content of the fenced block whose info string is `info` (the text after
// the opening backticks), or empty when there is none.
std::string FencedBlock(const std::string& markdown, const std::string& info) {
  const std::string opening = "```" + info + "\n";
  const auto start = markdown.find(opening);
  if (start == std::string::npos) return {};
  const auto content = start + opening.size();
  const auto end = markdown.find("\n```", content - 1);
  return end == std::string::npos ? std::string() : markdown.substr(content, end + 1 - content);
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("pedidos-guide-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

bool Runs(const std::string& program, const std::vector<std::string>& args) {
  return ::access(program.c_str(), X_OK) == 0 && RunToEnd(program, args).exit_code == 0;
}

TEST(ClientGuideTest, TheCipherVectorsAreTheServicesCipher) {
  const std::string guide = Guide();
  const std::regex row(R"(\| `([^`]+)` \| `([0-9A-F]{2})` \| `([^`]*)`[^|]* \| `([0-9A-F]+)` \|)");
  int rows = 0;
  for (auto match = std::sregex_iterator(guide.begin(), guide.end(), row);
       match != std::sregex_iterator(); ++match) {
    ++rows;
    const std::u16string key = Utf8ToUtf16((*match)[1].str());
    const auto start = static_cast<std::uint8_t>(std::stoi((*match)[2].str(), nullptr, 16));
    const std::string plain = (*match)[3].str();
    const std::string enciphered = (*match)[4].str();
    SCOPED_TRACE(plain);
    EXPECT_EQ(Encipher(Utf8ToUtf16(plain), key, start), enciphered);
    EXPECT_EQ(Decipher(enciphered, key), AnsiCodePage::Windows1252().FromUtf8(plain));
  }
  EXPECT_EQ(rows, 6);
}

// The change of every worked example touched the one field it named.
void ExpectOnlyTheMinimumStockChanged(RunningService& service) {
  EXPECT_EQ(service.database().Scalar(
                "SELECT PRO_ESTOQUEMINIMO || ' ' || PRO_VALOR || ' ' || PRO_ESTOQUEATUAL || ' ' || "
                "PRO_QNTDECOMPRAAUTO || ' ' || FOR_CODIGO FROM PRODUTOS WHERE PRO_CODIGO = 3"),
            "25 12.00 15 30 2");
}

struct Toolkit {
  const char* example;             // the info string's example=...
  const char* program;             // what runs it
  std::vector<std::string> probe;  // arguments that succeed when the toolkit is there
  const char* extension;
};

class GuideExampleTest : public ::testing::TestWithParam<Toolkit> {};

TEST_P(GuideExampleTest, RunsAsPrintedAndPrintsTheOutputShown) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  const Toolkit& toolkit = GetParam();
  if (!Runs(toolkit.program, toolkit.probe))
    GTEST_SKIP() << toolkit.program << " cannot run this example";
  const std::string guide = Guide();
  const std::string code =
      FencedBlock(guide, std::string(toolkit.extension) + " example=" + toolkit.example);
  const std::string expected = FencedBlock(guide, "text output");
  ASSERT_FALSE(code.empty()) << toolkit.example;
  ASSERT_FALSE(expected.empty());

  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  const std::string script = WriteTemp(std::string(toolkit.example) + ".script", code);
  const RunResult run =
      RunToEnd(toolkit.program, {script}, {"PEDIDOS_URL=" + service.Url(), "PEDIDOS_KEY=chave"});
  std::filesystem::remove(script);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, expected);
  ExpectOnlyTheMinimumStockChanged(service);
}

INSTANTIATE_TEST_SUITE_P(
    Toolkits, GuideExampleTest,
    ::testing::Values(
        Toolkit{"curl", "/bin/bash", {"-c", "command -v curl && command -v base64"}, "bash"},
        Toolkit{"php", "/usr/bin/php", {"-r", "exit(class_exists('SoapClient') ? 0 : 1);"}, "php"},
        Toolkit{"zeep", "/usr/bin/python3", {"-c", "import zeep"}, "python"}),
    [](const ::testing::TestParamInfo<Toolkit>& param_info) {
      return std::string(param_info.param.example);
    });

// The stacks whose client code is generated from the WSDL and compiled: the
// guide shows the program, the commands that generate and compile (run in the
// program's folder, with PEDIDOS_URL set) and the command that runs it.
struct CompiledToolkit {
  const char* example;  // the info strings' example=..., example=...-build, example=...-run
  const char* language;
  const char* source;  // the file the program is saved as
  const char* what;    // for the message when it is missing
  bool (*installed)();
};

void PrintTo(const CompiledToolkit& toolkit, std::ostream* out) { *out << toolkit.example; }

class CompiledGuideExampleTest : public ::testing::TestWithParam<CompiledToolkit> {};

TEST_P(CompiledGuideExampleTest, BuildsAndRunsAsPrintedAndPrintsTheOutputShown) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  const CompiledToolkit& toolkit = GetParam();
  PEDIDOS_REQUIRE_TOOLKIT(toolkit.installed(), toolkit.what);
  const std::string guide = Guide();
  const std::string example = toolkit.example;
  const std::string code =
      FencedBlock(guide, std::string(toolkit.language) + " example=" + example);
  const std::string build = FencedBlock(guide, "sh example=" + example + "-build");
  const std::string run_command = FencedBlock(guide, "sh example=" + example + "-run");
  const std::string expected = FencedBlock(guide, "text output");
  ASSERT_FALSE(code.empty()) << example;
  ASSERT_FALSE(build.empty()) << example;
  ASSERT_FALSE(run_command.empty()) << example;

  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  ScratchFolder folder("guide-" + example);
  folder.Write(toolkit.source, code);
  const std::vector<std::string> env = {"PEDIDOS_URL=" + service.Url(), "PEDIDOS_KEY=chave"};
  folder.Write("build.sh", build);
  // One shell, as a reader types the commands: the building commands'
  // output aside (shown on failure), then the program's.
  std::string errors;
  const RunResult run = RunInFolder(folder.path(),
                                    "exec 3>&1 >build-output 2>&1\n"
                                    "set -e\n"
                                    ". ./build.sh\n"
                                    "set +e\n"
                                    "exec >&3 3>&-\n" +
                                        run_command,
                                    env, errors, 300s);
  EXPECT_EQ(run.exit_code, 0) << ReadText(folder.path() + "/build-output") << errors;
  EXPECT_EQ(run.output, expected) << errors;
  ExpectOnlyTheMinimumStockChanged(service);
}

INSTANTIATE_TEST_SUITE_P(
    Toolkits, CompiledGuideExampleTest,
    ::testing::Values(CompiledToolkit{"axis", "java", "Guide.java",
                                      "Java with Axis 1.4 (libaxis-java, a JDK)", AxisInstalled},
                      CompiledToolkit{"mono", "csharp", "Guide.cs", "Mono (mono-devel)",
                                      MonoInstalled}),
    [](const ::testing::TestParamInfo<CompiledToolkit>& param_info) {
      return std::string(param_info.param.example);
    });

// The README's PHP client, as written, in a folder laid out as a clone after
// ./scripts/run: the settings file in var/.
TEST(ReadmeQuickStartTest, ThePhpClientRunsAsWritten) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  if (!Runs("/usr/bin/php", {"-r", "exit(class_exists('SoapClient') ? 0 : 1);"}))
    GTEST_SKIP() << "no php-soap";
  const std::string readme = ReadText(kSourceDir + "/README.md");
  const auto section = readme.find("## Client quick start");
  ASSERT_NE(section, std::string::npos);
  const std::string code = FencedBlock(readme.substr(section), "php");
  ASSERT_FALSE(code.empty());

  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  const std::filesystem::path clone =
      std::filesystem::temp_directory_path() / ("pedidos-readme-" + std::to_string(::getpid()));
  std::filesystem::remove_all(clone);
  std::filesystem::create_directories(clone / "var");
  std::ofstream(clone / "var/pedidos.conf")
      << "# Local settings written by scripts/run.\n"
         "Database = /nowhere/pedidos.fdb\nUser_Name = SYSDBA\n"
         "Password =\nChaveCriptografia = chave\n";
  std::ofstream(clone / "client.php") << code;
  const RunResult run = RunToEnd(
      "/bin/sh", {"-c", "cd \"$0\" && exec php client.php \"$1\"", clone.string(), service.Url()});
  std::filesystem::remove_all(clone);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            "bool(true)\n"
            "array(3) {\n  [\"return\"]=>\n  bool(true)\n  [\"Codigo\"]=>\n  string(1) \"1\"\n"
            "  [\"Nome\"]=>\n  string(21) \"Distribuidora Central\"\n}\n"
            "string(50) \"Pedidos encaminhados aos fornecedores com sucesso!\"\n");
  EXPECT_EQ(service.database().Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"),
            "65");
}

// PHP's natural values for a data client: a one-parameter list is a
// parameter list, a list that is none is a fault, and a delta with field
// names in lower case and a changes record of one field applies that field;
// the lists the service answers arrive as PHP arrays of typed values.
TEST(PhpDataClientTest, NaturalListsAndLowerCaseDeltasWork) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  if (!Runs("/usr/bin/php", {"-r", "exit(class_exists('SoapClient') ? 0 : 1);"}))
    GTEST_SKIP() << "no php-soap";
  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  const RunResult run =
      RunToEnd("/usr/bin/php", {"-d", "display_errors=stderr", kProviderClient, service.Url()});
  EXPECT_EQ(run.exit_code, 0);
  const std::string refused =
      "Params must be Null or a list of parameters, each [name, value, data type, param type]: ";
  EXPECT_EQ(
      run.output,
      R"({"call":"one parameter","value":{"RecsOut":6,"rows":6}})"
      "\n"
      R"({"call":"one parameter, name and value only","value":{"RecsOut":2,"rows":2}})"
      "\n"
      R"({"call":"no parameter","value":{"RecsOut":0,"rows":0}})"
      "\n"
      R"({"call":"an empty list","value":{"RecsOut":0,"rows":0}})"
      "\n"
      R"({"call":"a parameter without its list","value":")" +
          refused +
          R"(parameter 1 is not a list"})"
          "\n"
          R"({"call":"a text","value":")" +
          refused +
          R"(it is not a list"})"
          "\n"
          R"({"call":"lower-case delta","value":{"ErrorCount":0,"return":null}})"
          "\n"
          R"({"call":"Params answer","value":{"RecsOut":2,"Params":[["PDESCRICAO","C%",1,1,0,0,0]]}})"
          "\n"
          R"({"call":"provider parameters","value":[["PDESCRICAO",null,1,1,0,0,0]]})"
          "\n");
  // The statement named the table's own columns (quoted lower-case names
  // would name none), and the date the changes record left out is kept.
  EXPECT_EQ(service.database().Scalar(
                "SELECT PED_STATUS || ' ' || PED_DATA FROM PEDIDOS WHERE PED_CODIGO = 1"),
            "F 2026-12-01");
}

// zeep reads the lists the service answers as lists of typed values.
TEST(ZeepDataClientTest, ReadsTheListsTheServiceAnswers) {
  if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
  if (!Runs("/usr/bin/python3", {"-c", "import zeep"})) GTEST_SKIP() << "no python3-zeep";
  RunningService service(kHttpd, kService);
  ASSERT_NE(service.port(), 0) << service.Output();
  const RunResult run = RunToEnd("/usr/bin/python3", {kZeepDataClient, service.Url()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(
      run.output,
      R"({"call": "Params answer", "value": {"RecsOut": 2, "Params": [["PDESCRICAO", "C%", 1, 1, 0, 0, 0]]}})"
      "\n"
      R"({"call": "provider parameters", "value": [["PDESCRICAO", null, 1, 1, 0, 0, 0]]})"
      "\n");
}

}  // namespace
}  // namespace pedidos::testing
