// pedidos-httpd with the service library under a load of Ifuncoes calls and
// IDMPedidos reads and multi-record deltas, on a database of a private
// Firebird server that is killed and restarted, or stopped and continued, in
// the middle of the load. Checks that every request gets an answer (the
// operation's failure result or a SOAP fault while the database is away),
// that no delta is half applied, that stock updates answered True were
// applied, and that the service answers normally again once the database is
// back, without a restart of the service. Prints the recovery time (from the
// server listening, or running, again to the first successful answer) and
// the longest wait for an answer.
//
// The short run (one kill) belongs to the default suite; the long run (kills,
// a short stall and a stall longer than the connection bounds) is labelled
// "long": scripts/test -L long, or
//   ctest --test-dir build -R DatabaseFaultLoad --output-on-failure
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "data/schema.h"
#include "data/sql_query.h"
#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "packets/data_packet.h"
#include "robustness/private_firebird_server.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Both paths are macros defined by the build. An empty kService means the service library was not
// built, and SetUp then skips the tests.
const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
// Has to match the value SetUp hands the service in PEDIDOS_CHAVECRIPTOGRAFIA, because Enc
// enciphers the call arguments with it.
constexpr char16_t kKey[] = u"chave";
// Classify looks for these two elements character for character, so a change in how the service
// writes a boolean result would show up here as malformed answers.
constexpr char kTrue[] = R"(<return xsi:type="xsd:boolean">true</return>)";
constexpr char kFalse[] = R"(<return xsi:type="xsd:boolean">false</return>)";
// Longer than any bound of the service; an answer later than this is a hang.
constexpr auto kClientTimeout = std::chrono::seconds(150);
// Also the step between the code ranges of two deltas and the row count Verify expects of a whole
// one.
constexpr int kDeltaRecords = 40;

// Widens each char to one char16_t without decoding UTF-8, so the arguments have to be ASCII.
std::string Enc(const std::string& plain) {
  return Encipher(std::u16string(plain.begin(), plain.end()), kKey);
}

// The body goes in as it is, without escaping, so callers pass finished XML.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The operation name has to agree in the SOAPAction header and in the body element; building both
// from one argument keeps them together. `arguments` is XML already, with its values enciphered by
// the caller where the operation wants that.
std::string FuncoesCall(const std::string& operation, const std::string& arguments) {
  return Request(
      "POST", "/soap/Ifuncoes",
      {"Content-Type: text/xml", "SOAPAction: \"urn:funcoesIntf-Ifuncoes#" + operation + "\""},
      Envelope("<NS1:" + operation + " xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" + arguments +
               "</NS1:" + operation + ">"));
}

std::string ModuleCall(const std::string& operation, const std::string& arguments) {
  return Request(
      "POST", "/soap/IDMPedidos",
      {"Content-Type: text/xml", "SOAPAction: \"urn:uDMPedidos-IDMPedidos#" + operation + "\""},
      Envelope("<NS1:" + operation + " xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">" + arguments +
               "</NS1:" + operation + ">"));
}

// Serves three purposes: SetUp reads the product fields with it, the load sends it as one of its
// reads, and MeasureRecovery uses it as its probe.
std::string GetRecords(const std::string& provider) {
  return ModuleCall("SAS_GetRecords",
                    "<ProviderName xsi:type=\"xsd:string\">" + provider +
                        "</ProviderName><Count xsi:type=\"xsd:int\">-1</Count>"
                        "<RecsOut xsi:type=\"xsd:int\">0</RecsOut><Options xsi:type=\"xsd:int\">1"
                        "</Options><CommandText xsi:type=\"xsd:string\"></CommandText>"
                        "<Params xsi:nil=\"true\"/><OwnerData xsi:nil=\"true\"/>");
}

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The text between the first `open` and the next `close` after it. Empty when either is missing,
// so a caller cannot tell a missing element from an empty one.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find(close, start + open.size());
  return end == std::string::npos ? std::string()
                                  : text.substr(start + open.size(), end - start - open.size());
}

// The data packet of a SAS_GetRecords answer.
DataPacket PacketOf(const std::string& body) {
  // The base64 text may be broken into lines, with the carriage return written as the reference
  // &#13;. Those references and plain white space are removed before decoding; dropping only white
  // space would leave the characters of the reference in the data.
  std::string base64 = Between(body, "<return xsi:type=\"xsd:base64Binary\">", "</return>");
  std::string clean;
  for (std::size_t i = 0; i < base64.size(); ++i) {
    if (base64.compare(i, 5, "&#13;") == 0) {
      // Four here and one from the loop's own increment step over the five characters of the
      // reference.
      i += 4;
    } else if (!std::isspace(static_cast<unsigned char>(base64[i]))) {
      clean.push_back(base64[i]);
    }
  }
  const std::vector<std::uint8_t> bytes = Base64Decode(clean);
  return ReadPacket(std::string(bytes.begin(), bytes.end()));
}

// A delta inserting products first..first+kDeltaRecords-1.
std::string Delta(const std::vector<PacketField>& fields, int first) {
  // The fields come from the service's own product packet, and the values are pushed in the order
  // of those fields, since a record's values are matched to fields by position. A field not named
  // below gets NULL, so a new nullable column needs no change here.
  DataPacket delta;
  delta.fields = fields;
  delta.delta = true;
  for (int code = first; code < first + kDeltaRecords; ++code) {
    PacketRecord record{RecordState::kInserted, {}};
    for (const PacketField& field : fields) {
      if (field.name == "PRO_CODIGO") {
        record.values.push_back(PacketValue::Of(DbValue::Integer(code)));
      } else if (field.name == "FOR_CODIGO") {
        record.values.push_back(PacketValue::Of(DbValue::Integer(1)));
      } else if (field.name == "PRO_DESCRICAO") {
        record.values.push_back(PacketValue::Of(DbValue::Text("carga " + std::to_string(code))));
      } else if (field.name == "PRO_VALOR") {
        record.values.push_back(PacketValue::Of(DbValue::Decimal(150, 2)));
      } else if (field.name == "PRO_ESTOQUEATUAL") {
        record.values.push_back(PacketValue::Of(DbValue::Integer(50)));
      } else {
        record.values.push_back(PacketValue::Null());
      }
    }
    delta.records.push_back(std::move(record));
  }
  const std::string bytes = WritePacket(delta);
  return Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

enum class Kind { kAtualizar, kIdentifica, kMonta, kGetRecords, kApplyUpdates };
// These are the operation names on the wire as well as labels for the output: Classify appends
// "Response" to find the answer's element, so a changed spelling turns good answers into malformed
// ones.
const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kAtualizar:
      return "AtualizarEstoqueProduto";
    case Kind::kIdentifica:
      return "IdentificaFornecedor";
    case Kind::kMonta:
      return "MontaPedidos";
    case Kind::kGetRecords:
      return "SAS_GetRecords";
    case Kind::kApplyUpdates:
      return "SAS_ApplyUpdates";
  }
  return "?";
}

// One request and what became of it. The defaults describe a request without any answer; Classify
// sets the flags and the detail, Call adds the times and the first code.
struct Outcome {
  Kind kind = Kind::kAtualizar;
  Clock::time_point sent;
  Clock::time_point answered;
  bool got_answer = false;      // an HTTP response at all
  bool well_formed = false;     // the operation's response or a SOAP fault
  bool success = false;         // what a healthy database gives
  bool failure_result = false;  // Ifuncoes: its failure result; IDMPedidos: a fault
  int first_code = 0;           // SAS_ApplyUpdates: the delta's first product
  std::string detail;           // fault string or the start of an odd answer
};

// Sorts an answer in three steps: no response at all, a SOAP fault, then the operation's own
// result. Whatever fits none of these keeps well_formed false and carries the start of its text in
// `detail`, which Verify reports.
Outcome Classify(Kind kind, const std::optional<HttpResponse>& response) {
  Outcome outcome;
  outcome.kind = kind;
  if (!response) return outcome;
  outcome.got_answer = true;
  const std::string& body = response->body;
  const std::string element = std::string(NameOf(kind)) + "Response";
  const bool fault = Contains(body, "<SOAP-ENV:Fault>") || Contains(body, ":Fault>");
  // Only a fault sent with status 200 is taken as a fault. With another status it falls through to
  // the next check and counts as malformed.
  if (response->status == 200 && fault) {
    outcome.detail = Between(body, "<faultstring>", "</faultstring>");
    // The Ifuncoes operations have a failure result of their own, so a fault in answer to one of
    // them counts as malformed. For the two IDMPedidos calls a fault is the expected way to fail.
    outcome.well_formed = kind == Kind::kGetRecords || kind == Kind::kApplyUpdates;
    outcome.failure_result = outcome.well_formed;
    return outcome;
  }
  if (response->status != 200 || !Contains(body, element)) {
    outcome.detail = std::to_string(response->status) + " " + body.substr(0, 300);
    return outcome;
  }
  outcome.well_formed = true;
  switch (kind) {
    case Kind::kAtualizar:
    case Kind::kIdentifica:
      outcome.success = Contains(body, kTrue);
      outcome.failure_result = Contains(body, kFalse);
      // The response element alone is not enough: an answer holding neither the success nor the
      // failure text becomes malformed again.
      outcome.well_formed = outcome.success || outcome.failure_result;
      break;
    case Kind::kMonta:
      outcome.success = Contains(body, "Pedidos encaminhados aos fornecedores com sucesso!");
      outcome.failure_result = Contains(body, "Problemas na montagem dos pedidos!");
      outcome.well_formed = outcome.success || outcome.failure_result;
      break;
    case Kind::kGetRecords:
      // An answer without the data element stays well formed but sets neither flag; Verify still
      // counts it among the failures, because it goes by `success`.
      outcome.success = Contains(body, "<return xsi:type=\"xsd:base64Binary\">");
      break;
    case Kind::kApplyUpdates:
      outcome.success = Contains(body, "<ErrorCount xsi:type=\"xsd:int\">0</ErrorCount>");
      // Errors per record (ErrorCount above 0) come with the error packet.
      outcome.failure_result = !outcome.success;
      break;
  }
  if (!outcome.well_formed) outcome.detail = body.substr(0, 300);
  return outcome;
}

// One injected fault. `fault` and `back` bracket the time the database was away, and Verify
// assigns failed requests to a phase by them. A recovery still at -1 means that no probe
// succeeded, which Verify reports as a failure.
struct Phase {
  std::string what;
  Clock::time_point fault;
  Clock::time_point back;  // listening again (restart) or running again (continue)
  milliseconds recovery{-1};
  bool shorter_than_the_bounds = false;  // a stall the connections wait out
};

// Runs the service as a separate process against a private database server. Client threads add to
// outcomes_ while the test's thread injects faults, and Verify judges everything at the end. The
// order is StartLoad, some successful deltas, the faults, then Verify, which stops the load
// itself.
class DatabaseFaultLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kService.empty())
      GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
    std::string why;
    // A null result carries its reason in `why`. It is a failure only where a server is required,
    // otherwise the test is skipped.
    firebird_ = PrivateFirebirdServer::Start(why);
    if (!firebird_) {
      if (TestDatabase::ServerRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    settings_ = firebird_->DatabaseSettings("load.fdb");
    CreateOrdersDatabase(settings_);
    {
      // The block closes this connection before the service starts, so the demo data is loaded by
      // then and the loader holds no attachment during the load.
      SqlConnection connection("sqlConexao", settings_);
      connection.Open();
      InsertDemoData(connection);
    }
    // The starting point for the stock check in Verify, so it has to be read before the first
    // update. Product 2 is the one Call updates.
    initial_stock_ =
        std::stoi(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"));
    // The settings path points at /dev/null and the connection is given through the environment,
    // so a settings file on the machine does not steer the service to another database.
    service_ = std::make_unique<ServerProcess>(
        kHttpd, std::vector<std::string>{"--extension", kService},
        std::vector<std::string>{
            "PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + settings_.database,
            "PEDIDOS_USER_NAME=" + settings_.user_name, "PEDIDOS_PASSWORD=" + settings_.password,
            "PEDIDOS_CHAVECRIPTOGRAFIA=chave"});
    ASSERT_NE(service_->port(), 0) << service_->Output();
    const auto products =
        Exchange(service_->port(), GetRecords("dspProdutos"), std::chrono::seconds(20));
    // This first read shows that the service reaches the database, and its packet supplies the
    // field list from which all deltas are built.
    ASSERT_TRUE(products && products->status == 200) << (products ? products->body : "no answer");
    product_fields_ = PacketOf(products->body).fields;
    ASSERT_FALSE(product_fields_.empty()) << products->body.substr(0, 500);
  }

  void TearDown() override {
    // The clients use service_, so they have to be joined before it is reset. Continue comes last,
    // for a test that ended while the server was stopped. This also runs after a skip in SetUp,
    // when there are no clients and firebird_ may be null.
    StopLoad();
    service_.reset();
    if (firebird_) firebird_->Continue();
  }

  // Asks the database directly, past the service, on a new connection each time, so the checks do
  // not depend on what they check. No row gives an empty string, on which the callers' std::stoi
  // throws.
  [[nodiscard]] std::string Scalar(const std::string& sql) const {
    SqlConnection connection("sqlTeste", settings_);
    connection.Open();
    SqlQuery query("sqlTeste", connection);
    query.SetSql(sql);
    query.Open();
    return query.Eof() ? std::string() : query.Value(0).ToText();
  }

  // Sends one request and waits for its answer. Client threads and the test's thread call it at
  // the same time: the counters it changes are atomic, while service_ and product_fields_ are only
  // read once the load has started.
  Outcome Call(Kind kind) {
    std::string request;
    int first_code = 0;
    switch (kind) {
      case Kind::kAtualizar:
        request = FuncoesCall("AtualizarEstoqueProduto", "<CodigoProduto>" + Enc("2") +
                                                             "</CodigoProduto><Qntde>" + Enc("1") +
                                                             "</Qntde><Operacao>+</Operacao>");
        break;
      case Kind::kIdentifica:
        request = FuncoesCall("IdentificaFornecedor", "<Usuario>" + Enc("central") +
                                                          "</Usuario><Senha>" + Enc("central123") +
                                                          "</Senha><Codigo></Codigo><Nome></Nome>");
        break;
      case Kind::kMonta:
        request = FuncoesCall("MontaPedidos", "");
        break;
      case Kind::kGetRecords:
        request = GetRecords("dspPedidos");
        break;
      case Kind::kApplyUpdates:
        // Reserves a code range for this delta alone: 1000 to 1039 for the first, 1040 to 1079 for
        // the second. Since no two deltas share a code, the rows found in a range tell what became
        // of that one delta.
        first_code = next_code_.fetch_add(kDeltaRecords);
        // Every other delta allows no error, the others any number: both
        // ways must apply a delta whole or not at all.
        request = ModuleCall("SAS_ApplyUpdates",
                             "<ProviderName xsi:type=\"xsd:string\">dspProdutos</ProviderName>"
                             "<Delta xsi:type=\"xsd:base64Binary\">" +
                                 Delta(product_fields_, first_code) +
                                 "</Delta><MaxErrors xsi:type=\"xsd:int\">" +
                                 ((first_code / kDeltaRecords) % 2 == 0 ? "0" : "-1") +
                                 "</MaxErrors><OwnerData xsi:nil=\"true\"/>");
        // Raised only when the packet is ready, so that WaitForADeltaInFlight sees a delta about
        // to be sent and not one still being built. Every path that raises it lowers it again
        // after the answer.
        ++deltas_in_flight_;
        break;
    }
    // Taken after the request is built, so that the waiting times cover the exchange and not the
    // encoding of a delta.
    const auto sent = Clock::now();
    const auto response = Exchange(service_->port(), request, kClientTimeout);
    Outcome outcome = Classify(kind, response);
    outcome.sent = sent;
    outcome.answered = Clock::now();
    outcome.first_code = first_code;
    if (kind == Kind::kApplyUpdates) --deltas_in_flight_;
    return outcome;
  }

  void StartLoad() {
    // Each list is the cycle of one client thread, which sends its next request only after the
    // answer to the last. At most four load requests are therefore under way at once, two of them
    // deltas. In the first list, request 4 is entry 4 % 3 = 1, IdentificaFornecedor.
    const std::vector<std::vector<Kind>> mixes = {
        {Kind::kAtualizar, Kind::kIdentifica, Kind::kMonta},
        {Kind::kGetRecords, Kind::kAtualizar},
        {Kind::kApplyUpdates},
        {Kind::kApplyUpdates, Kind::kGetRecords},
    };
    for (const auto& mix : mixes) {
      // The list is captured by copy because `mixes` is gone once StartLoad returns, while the
      // threads go on.
      clients_.emplace_back([this, mix] {
        for (std::size_t i = 0; !stop_.load(); ++i) {
          // The call is made before the lock is taken; holding mutex_ during it would let one
          // stalled request block the other clients and WaitForSuccessfulDeltas.
          Outcome outcome = Call(mix[i % mix.size()]);
          const std::lock_guard<std::mutex> lock(mutex_);
          outcomes_.push_back(std::move(outcome));
        }
      });
    }
  }

  void StopLoad() {
    // Each client finishes the request it is in before it sees the flag, so joining can take as
    // long as one answer. A second call finds no threads and does nothing, which lets both Verify
    // and TearDown call it. The flag is not cleared, so the load cannot be started again in the
    // same fixture.
    stop_ = true;
    for (std::thread& client : clients_) client.join();
    clients_.clear();
  }

  // Waits until the load has had `count` more successful deltas.
  void WaitForSuccessfulDeltas(int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    auto successes = [this] {
      const std::lock_guard<std::mutex> lock(mutex_);
      return std::count_if(outcomes_.begin(), outcomes_.end(), [](const Outcome& o) {
        return o.kind == Kind::kApplyUpdates && o.success;
      });
    };
    // Counted from the successes at entry, so earlier ones do not help: with 7 so far and a count
    // of 3, it waits for the tenth. After a fault this shows that the load itself is getting
    // through again, not just the probe.
    const auto target = successes() + count;
    while (successes() < target) {
      // A failed assertion leaves only this helper; the test goes on with its next step and is
      // reported as failed.
      ASSERT_LT(Clock::now(), deadline) << "the load made no progress";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits until a delta is on its way, then a little more, so that the
  // fault meets it inside its transaction.
  void WaitForADeltaInFlight() {
    // When no delta turns up within 30 s the wait ends all the same and the fault is injected
    // without one.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (deltas_in_flight_.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }

  // From `phase.back` on, calls SAS_GetRecords until one succeeds; the time
  // that took is the recovery time.
  void MeasureRecovery(Phase& phase) {
    // The limit counts from the database's return and is looked at between probes, so a probe
    // already under way can run past it.
    const auto deadline = phase.back + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      // Probes come on top of the load and are not added to outcomes_, so the summary's request
      // counts leave them out.
      const Outcome probe = Call(Kind::kGetRecords);
      if (probe.success) {
        // Runs to the answer of the first successful probe and so includes the time lost in failed
        // probes before it.
        phase.recovery = duration_cast<milliseconds>(probe.answered - phase.back);
        return;
      }
    }
    ADD_FAILURE() << phase.what << ": no successful answer within 60 s of the database's return";
  }

  Phase KillAndRestart(const std::string& what, milliseconds down) {
    Phase phase;
    phase.what = what;
    WaitForADeltaInFlight();
    phase.fault = Clock::now();
    firebird_->Kill();
    std::this_thread::sleep_for(down);
    // Restart supplies the moment from which recovery is measured, so the server's own start-up
    // time is not charged to the service.
    phase.back = firebird_->Restart();
    MeasureRecovery(phase);
    return phase;
  }

  Phase StopAndContinue(const std::string& what, milliseconds stopped) {
    Phase phase;
    phase.what = what;
    // The connect timeout serves as the limit here. Against 5 s, a stall of 2 s is marked as one
    // to be waited out, and Verify then accepts no failed request during it; a stall of 40 s is
    // not marked.
    phase.shorter_than_the_bounds = stopped < settings_.connect_timeout;
    WaitForADeltaInFlight();
    phase.fault = Clock::now();
    firebird_->Stop();
    std::this_thread::sleep_for(stopped);
    firebird_->Continue();
    phase.back = Clock::now();
    MeasureRecovery(phase);
    return phase;
  }

  // Checks every answer and the rows of every delta, and prints a summary.
  void Verify(const std::vector<Phase>& phases) {
    // The clients have to be finished first: the loop over outcomes_ below reads the vector
    // without the lock.
    StopLoad();
    // The service still runs, the same process, and answers normally.
    EXPECT_EQ(::kill(service_->pid(), 0), 0);
    // These answers join outcomes_ so that their effects are checked too. Without the extra stock
    // update among them, the count of True answers would no longer match the stock read at the
    // end.
    for (Kind kind : {Kind::kAtualizar, Kind::kMonta, Kind::kGetRecords, Kind::kApplyUpdates}) {
      const Outcome outcome = Call(kind);
      EXPECT_TRUE(outcome.success) << NameOf(kind) << " after the faults: " << outcome.detail;
      const std::lock_guard<std::mutex> lock(mutex_);
      outcomes_.push_back(outcome);
    }

    int unanswered = 0, malformed = 0, failures = 0, atualizar_true = 0, atualizar_false = 0;
    int deltas = 0, deltas_failed = 0, deltas_failed_applied = 0, half_applied = 0;
    milliseconds longest{0};
    std::string first_problem;
    std::map<std::string, int> fault_texts;
    std::vector<int> cut_off(phases.size(), 0), cut_off_applied(phases.size(), 0);
    std::vector<int> failed_in(phases.size(), 0);
    std::map<Kind, milliseconds> longest_of;
    for (const Outcome& o : outcomes_) {
      longest_of[o.kind] =
          std::max(longest_of[o.kind], duration_cast<milliseconds>(o.answered - o.sent));
      for (std::size_t p = 0; p < phases.size(); ++p) {
        // Counts a failure whose time overlaps the fault's. With a fault from 10 s to 12 s, a
        // request sent at 9.9 s and answered at 10.1 s counts, while one sent at 12.1 s does not.
        if (!o.success && o.answered > phases[p].fault && o.sent < phases[p].back) ++failed_in[p];
      }
      if (!o.detail.empty())
        ++fault_texts[std::string(NameOf(o.kind)) + ": " + o.detail.substr(0, 160)];
      longest = std::max(longest, duration_cast<milliseconds>(o.answered - o.sent));
      if (!o.got_answer) {
        ++unanswered;
        if (first_problem.empty())
          first_problem = std::string(NameOf(o.kind)) + ": no answer within the client's 150 s";
        continue;
      }
      if (!o.well_formed) {
        ++malformed;
        if (first_problem.empty()) first_problem = std::string(NameOf(o.kind)) + ": " + o.detail;
        continue;
      }
      if (!o.success) ++failures;
      if (o.kind == Kind::kAtualizar) (o.success ? atualizar_true : atualizar_false)++;
      if (o.kind != Kind::kApplyUpdates) continue;
      ++deltas;
      // The range belongs to this delta alone, so the count is 0 or 40 when the delta was handled
      // as a unit.
      const int rows = std::stoi(Scalar(
          "SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO >= " + std::to_string(o.first_code) +
          " AND PRO_CODIGO < " + std::to_string(o.first_code + kDeltaRecords)));
      if (rows != 0 && rows != kDeltaRecords) {
        ++half_applied;
        ADD_FAILURE() << "delta from " << o.first_code << " half applied: " << rows << " of "
                      << kDeltaRecords << " rows; answer: " << (o.success ? "success" : o.detail);
      } else if (o.success) {
        EXPECT_EQ(rows, kDeltaRecords)
            << "delta from " << o.first_code << " answered success, not applied";
      } else {
        // A delta answered with a failure may still be there in full, when the answer was lost
        // after the commit. That is counted for the summary and is not an error; only a partial
        // count is.
        ++deltas_failed;
        if (rows == kDeltaRecords) ++deltas_failed_applied;
      }
      // A delta sent before a fault and answered after it met the fault.
      for (std::size_t p = 0; p < phases.size(); ++p) {
        if (o.sent < phases[p].fault && o.answered > phases[p].fault) {
          ++cut_off[p];
          if (rows == kDeltaRecords) ++cut_off_applied[p];
        }
      }
    }
    EXPECT_EQ(unanswered, 0) << first_problem;
    EXPECT_EQ(malformed, 0) << first_problem;
    EXPECT_EQ(half_applied, 0);
    // Each stock update answered True was applied once; one answered False
    // may have been applied when its connection died after the commit.
    const int stock =
        std::stoi(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"));
    // Each call adds one. From a stock of 60, with 10 answers True and 3 False, the result has to
    // lie between 70 and 73: less means a confirmed update was lost, more means one was applied
    // twice.
    EXPECT_GE(stock, initial_stock_ + atualizar_true);
    EXPECT_LE(stock, initial_stock_ + atualizar_true + atualizar_false);

    std::printf(
        "[ load    ] %zu requests, %d answered with a failure result or fault, %d deltas (%d "
        "failed, "
        "%d of those applied whole, %d half applied), longest wait for an answer %lld ms\n",
        outcomes_.size(), failures, deltas, deltas_failed, deltas_failed_applied, half_applied,
        static_cast<long long>(longest.count()));
    for (const auto& [text, count] : fault_texts)
      std::printf("[ answer  ] %5d x %s\n", count, text.c_str());
    for (const auto& [kind, wait] : longest_of) {
      std::printf("[ longest ] %s: %lld ms\n", NameOf(kind), static_cast<long long>(wait.count()));
    }
    for (std::size_t p = 0; p < phases.size(); ++p) {
      const Phase& phase = phases[p];
      std::printf(
          "[ fault   ] %s: recovery %lld ms after the database was back (fault lasted %lld ms); "
          "%d deltas on their way met it, %d of them applied whole; %d requests failed\n",
          phase.what.c_str(), static_cast<long long>(phase.recovery.count()),
          static_cast<long long>(duration_cast<milliseconds>(phase.back - phase.fault).count()),
          cut_off[p], cut_off_applied[p], failed_in[p]);
      // A stall the connections can wait out must not cost a single request; for the other faults,
      // failures are only reported.
      if (phase.shorter_than_the_bounds) {
        EXPECT_EQ(failed_in[p], 0) << phase.what << ": the bounds fired early";
      }
      // A hang detector, not a speed target (that is 1 s, see the summary).
      EXPECT_GE(phase.recovery.count(), 0) << phase.what;
      // A recovery of -1 would pass this limit, so the check for a value of at least 0 has to stay
      // beside it.
      EXPECT_LT(phase.recovery, std::chrono::seconds(10)) << phase.what;
    }
    std::fflush(stdout);
  }

  std::unique_ptr<PrivateFirebirdServer> firebird_;
  ConnectionSettings settings_;
  std::unique_ptr<ServerProcess> service_;
  std::vector<PacketField> product_fields_;
  int initial_stock_ = 0;
  // Has to start above the codes of the demo products, or the inserts would collide with them and
  // the row counts would include them.
  std::atomic<int> next_code_{1000};
  std::atomic<int> deltas_in_flight_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> clients_;
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;  // guarded by mutex_
};

TEST_F(DatabaseFaultLoadTest, TheServiceAnswersThroughAKilledServerAndRecovers) {
  StartLoad();
  // The fault should meet a load that is known to work, so that failures after it can be put down
  // to the fault.
  WaitForSuccessfulDeltas(3);
  std::vector<Phase> phases;
  phases.push_back(KillAndRestart("kill -9, 2 s down", milliseconds(2000)));
  WaitForSuccessfulDeltas(3);
  Verify(phases);
}

TEST_F(DatabaseFaultLoadTest, LongTheServiceAnswersThroughKillsAndStallsAndRecovers) {
  StartLoad();
  WaitForSuccessfulDeltas(3);
  std::vector<Phase> phases;
  // The first entry names std::pair so that the list's element type can be deduced; the braced
  // entries after it convert to that type.
  for (const auto& [what, down] : {std::pair{"kill -9, restarted at once", 0},
                                   {"kill -9, 1 s down", 1000},
                                   {"kill -9, 5 s down", 5000}}) {
    phases.push_back(KillAndRestart(what, milliseconds(down)));
    // Lets the load succeed again before the next fault, so that each phase starts from a
    // recovered service and its figures are its own.
    WaitForSuccessfulDeltas(3);
  }
  // Shorter than every bound: calls wait and then go on.
  phases.push_back(StopAndContinue("SIGSTOP for 2 s", milliseconds(2000)));
  WaitForSuccessfulDeltas(3);
  // Longer than the answer timeout (30 s) and the connect timeout (5 s).
  phases.push_back(StopAndContinue("SIGSTOP for 40 s", milliseconds(40000)));
  WaitForSuccessfulDeltas(3);
  Verify(phases);
}

}  // namespace
}  // namespace pedidos::testing
