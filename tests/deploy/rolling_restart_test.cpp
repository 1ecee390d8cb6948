// Rolling restarts behind the shipped nginx configuration (deploy/nginx): two
// suppliers' instances on one database of the Firebird server, stock updates
// from keep-alive clients through nginx, and each instance restarted in turn
// on its own port (SIGTERM, its exit, a new process, the wait until it
// serves), twice. Every call is answered 200 and applied once; with an
// assembly (MontaPedidos) running on the instance at each stop, that call is
// answered too and the orders stay consistent. Also: nginx lets go of an
// idle connection to an instance before the instance closes it.
#include <signal.h>

#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "deploy/https_connection.h"
#include "deploy/nginx_proxy.h"
#include "funcoes/criptografia.h"
#include "support/assembly_lock_holder.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const fs::path kProxyConfig = PEDIDOS_NGINX_CONFIG;
constexpr char16_t kKey[] = u"chave";
constexpr char kTrue[] = R"(<return xsi:type="xsd:boolean">true</return>)";
constexpr char kAssembled[] = "Pedidos encaminhados aos fornecedores com sucesso!";

// The load: enough clients to keep both instances busy, calls bounded so
// that a load the test forgets to end still ends.
constexpr int kClients = 6;
constexpr int kMaxCallsPerClient = 3000;
// Calls answered before the first restart and after each one, so that the
// load runs on both instances between two stops.
constexpr int kCallsBetweenRestarts = 60;
constexpr int kRounds = 2;

Fields SoapFields(const std::string& operation) {
  return {{"Content-Type", "text/xml"},
          {"SOAPAction", "\"urn:funcoesIntf-Ifuncoes#" + operation + "\""}};
}

std::string FuncoesCall(const std::string& operation, const std::string& arguments) {
  return Envelope("<NS1:" + operation + " xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" + arguments +
                  "</NS1:" + operation + ">");
}

std::string Describe(const HttpsAnswer& answer) {
  if (answer.status == 0) return answer.error;
  return std::to_string(answer.status) + ": " + answer.body.substr(0, 300);
}

// Clients that each send AtualizarEstoqueProduto "+1" of product 2 over a
// connection of their own kept open to the suppliers' block, one call after
// the other, until Finish() (or kMaxCallsPerClient). Every answer is
// counted; each other than 200 with the result true is kept.
class StockLoad {
 public:
  StockLoad(int port, const std::string& ca_file) {
    const std::string call =
        FuncoesCall("AtualizarEstoqueProduto",
                    "<CodigoProduto>" + Encipher(u"2", kKey) + "</CodigoProduto><Qntde>" +
                        Encipher(u"1", kKey) + "</Qntde><Operacao>+</Operacao>");
    for (int c = 0; c < kClients; ++c) {
      clients_.emplace_back([this, port, ca_file, call] {
        HttpsConnection connection(port, ca_file);
        for (int i = 0; i < kMaxCallsPerClient && !finish_.load(); ++i) {
          const HttpsAnswer answer =
              connection.Post("/soap/Ifuncoes", SoapFields("AtualizarEstoqueProduto"), call);
          if (answer.status == 200 && answer.body.find(kTrue) != std::string::npos) {
            ++answered_true_;
          } else {
            const std::lock_guard<std::mutex> lock(failures_mutex_);
            failures_.push_back(Describe(answer));
          }
          ++answered_;
        }
      });
    }
  }
  ~StockLoad() { Finish(); }
  StockLoad(const StockLoad&) = delete;
  StockLoad& operator=(const StockLoad&) = delete;

  // Answers of any kind so far.
  [[nodiscard]] int answered() const { return answered_.load(); }
  [[nodiscard]] int answered_true() const { return answered_true_.load(); }
  // True once `count` calls are answered, false when that takes longer than
  // `timeout` (or the load ends before).
  [[nodiscard]] bool WaitForAnswers(int count, std::chrono::milliseconds timeout) const {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (answered() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Ends the load once each client has its answer.
  void Finish() {
    finish_ = true;
    for (std::thread& client : clients_) {
      if (client.joinable()) client.join();
    }
  }
  // After Finish(): the answers other than 200 and true, the first few of
  // them in full.
  [[nodiscard]] std::string Failures() const {
    const std::lock_guard<std::mutex> lock(failures_mutex_);
    std::ostringstream text;
    text << failures_.size() << " of " << answered() << " calls failed";
    for (std::size_t i = 0; i < failures_.size() && i < 5; ++i) text << "\n  " << failures_[i];
    return text.str();
  }
  [[nodiscard]] std::size_t failure_count() const {
    const std::lock_guard<std::mutex> lock(failures_mutex_);
    return failures_.size();
  }

 private:
  std::vector<std::thread> clients_;
  std::atomic<bool> finish_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> answered_true_{0};
  mutable std::mutex failures_mutex_;
  std::vector<std::string> failures_;  // guarded by failures_mutex_
};

struct Case {
  const char* name;
  // A MontaPedidos runs on each instance when it gets SIGTERM.
  bool assembly_at_each_stop;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RollingRestartTest : public ProxyTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The shipped upstream settings and snippets; the load comes from one
  // address, so the suppliers' rate limit is lifted.
  void SetUp() override {
    Layout layout;
    layout.supplier_instances = 2;
    layout.restartable_suppliers = true;
    layout.config_changes = {{"rate=2r/s", "rate=10000r/s"}};
    Start(layout);
  }

  // The statements of `instance`'s process that wait for the assembly lock
  // (the database names each attachment's client process).
  [[nodiscard]] int AssemblyLockWaits(const RestartableInstance& instance) const {
    return std::stoi(database_->Scalar(
        "SELECT COUNT(*) FROM MON$STATEMENTS S JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = "
        "S.MON$ATTACHMENT_ID WHERE A.MON$REMOTE_PID = " +
        std::to_string(instance.pid()) +
        " AND S.MON$STATE <> 0 AND S.MON$SQL_TEXT CONTAINING 'MONTAGEM_PEDIDOS'"));
  }

  // Sends MontaPedidos through nginx, each from a client of its own, until
  // one of them waits for the (held) assembly lock on `instance`: nginx
  // picks the instance. A call that waits on the other instance instead
  // (or behind an assembly of its own there) stays under way. The calls
  // sent go into `assemblies`. False when none reached `instance` after a
  // few.
  [[nodiscard]] bool SendAssemblyTo(const RestartableInstance& instance,
                                    const RestartableInstance& other,
                                    std::vector<std::future<HttpsAnswer>>& assemblies) const {
    const int port = ProxyPort(Block::kSuppliers);
    const std::string ca_file = ProxyCa();
    for (int sent = 0; sent < 12; ++sent) {
      const int waiting_elsewhere = AssemblyLockWaits(other);
      assemblies.push_back(std::async(std::launch::async, [port, ca_file] {
        HttpsConnection connection(port, ca_file);
        return connection.Post("/soap/Ifuncoes", SoapFields("MontaPedidos"),
                               FuncoesCall("MontaPedidos", ""), 60s);
      }));
      for (const auto until = Clock::now() + 500ms; Clock::now() < until;
           std::this_thread::sleep_for(20ms)) {
        if (AssemblyLockWaits(instance) > 0) return true;
        if (AssemblyLockWaits(other) > waiting_elsewhere) break;
      }
    }
    return false;
  }
};

TEST_P(RollingRestartTest, EveryCallIsAnsweredAndAppliedOnceWhileEachInstanceRestartsTwice) {
  const bool assembly_at_each_stop = GetParam().assembly_at_each_stop;
  const std::string stock_sql = "SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2";
  const int initial_stock = std::stoi(database_->Scalar(stock_sql));
  StockLoad load(ProxyPort(Block::kSuppliers), ProxyCa());
  ASSERT_TRUE(load.WaitForAnswers(kCallsBetweenRestarts, 20s)) << "the load does not run: " << [&] {
    load.Finish();
    return load.Failures();
  }();

  std::vector<std::future<HttpsAnswer>> assemblies;
  int answered_while_restarting = 0;
  int due_products = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (std::size_t i = 0; i < restartable_suppliers_.size(); ++i) {
      RestartableInstance& instance = *restartable_suppliers_[i];
      SCOPED_TRACE("round " + std::to_string(round) + ", instance on port " +
                   std::to_string(instance.port()));
      std::optional<AssemblyLockHolder> lock;
      if (assembly_at_each_stop) {
        // A supplier with a due product and no order yet, so that the
        // assembly under way at the stop has an order to write.
        ++due_products;
        const std::string supplier = std::to_string(100 + due_products);
        database_->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (" + supplier + ")");
        database_->Exec(
            "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO, "
            "PRO_QNTDECOMPRAAUTO) VALUES (" +
            std::to_string(1000 + due_products) + ", " + supplier + ", 0, 5, 7)");
        lock.emplace(*database_);
        const RestartableInstance& other =
            *restartable_suppliers_[(i + 1) % restartable_suppliers_.size()];
        ASSERT_TRUE(SendAssemblyTo(instance, other, assemblies))
            << "no MontaPedidos reached the instance";
      }
      const int answered_before = load.answered();
      const auto signalled = Clock::now();
      instance.Signal(SIGTERM);
      std::optional<int> exit_code;
      if (lock) {
        // The stop waits for the assembly the instance runs.
        std::this_thread::sleep_for(300ms);
        exit_code = instance.Wait(0ms);
        EXPECT_FALSE(exit_code) << "the instance ended with an assembly running: "
                                << instance.Output();
        lock->Release();
      }
      if (!exit_code) exit_code = instance.Wait(30s);
      ASSERT_TRUE(exit_code) << "still running 30 s after SIGTERM";
      EXPECT_EQ(*exit_code, 0) << instance.Output();
      const auto exited = Clock::now();
      ASSERT_TRUE(instance.Start()) << instance.Output();
      const auto serving = Clock::now();
      answered_while_restarting += load.answered() - answered_before;
      std::cout << "round " << round << ", instance " << i + 1 << ": SIGTERM to exit "
                << std::chrono::duration<double>(exited - signalled).count()
                << " s, start to serving "
                << std::chrono::duration<double>(serving - exited).count() << " s\n";
      ASSERT_TRUE(load.WaitForAnswers(load.answered() + kCallsBetweenRestarts, 20s))
          << "the load stopped after the restart";
    }
  }
  load.Finish();

  // The load ran through every restart, and nginx passed every call to an
  // instance that answered it.
  EXPECT_GT(answered_while_restarting, 0);
  EXPECT_EQ(load.failure_count(), 0u) << load.Failures();
  EXPECT_LT(load.answered(), kClients * kMaxCallsPerClient)
      << "the load ended before the restarts did";
  // A call answered true was applied once; none other was applied.
  EXPECT_EQ(std::stoi(database_->Scalar(stock_sql)), initial_stock + load.answered_true())
      << load.Failures();

  for (auto& assembly : assemblies) {
    const HttpsAnswer answer = assembly.get();
    EXPECT_EQ(answer.status, 200) << Describe(answer);
    EXPECT_NE(answer.body.find(kAssembled), std::string::npos) << Describe(answer);
  }
  // No supplier has two open orders, and each product made due before a
  // stop stands in one open order of its supplier.
  EXPECT_EQ(database_->Scalar(
                "SELECT COUNT(*) FROM (SELECT FOR_CODIGO FROM PEDIDOS WHERE PED_STATUS = 'A' "
                "GROUP BY FOR_CODIGO HAVING COUNT(*) > 1)"),
            "0");
  EXPECT_EQ(database_->Scalar(
                "SELECT COUNT(*) FROM PRODUTOS R WHERE R.PRO_CODIGO > 1000 AND (SELECT COUNT(*) "
                "FROM ITENS_PEDIDO I JOIN PEDIDOS P ON P.PED_CODIGO = I.PED_CODIGO WHERE "
                "I.PRO_CODIGO = R.PRO_CODIGO AND P.FOR_CODIGO = R.FOR_CODIGO AND "
                "P.PED_STATUS = 'A') <> 1"),
            "0");
}

INSTANTIATE_TEST_SUITE_P(Stops, RollingRestartTest,
                         ::testing::Values(Case{"StockLoadOnly", false},
                                           Case{"AssemblyAtEachStop", true}),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Seconds of an nginx time value: "20s", "20", "1m", "500ms".
double NginxSeconds(const std::string& value) {
  std::size_t end = 0;
  const double number = std::stod(value, &end);
  const std::string unit = value.substr(end);
  if (unit == "ms") return number / 1000;
  if (unit == "m") return number * 60;
  if (unit == "h") return number * 3600;
  return number;
}

// nginx closes an idle connection to an instance before the instance does,
// so that it never sends a call on a connection the instance is closing at
// that moment (a call it would not send again: its client would get 502).
TEST(ProxySettingsTest, NginxLetsGoOfAnIdleConnectionBeforeTheInstanceCloses) {
  const RunResult help = RunToEnd(kHttpd, {"--help"});
  const std::size_t option = help.output.find("--idle-timeout");
  const std::size_t fallback = help.output.find("(default ", option);
  ASSERT_NE(fallback, std::string::npos) << help.output;
  const double idle_timeout = std::stod(help.output.substr(fallback + 9));

  const std::string config = ReadAll(kProxyConfig);
  int upstreams = 0;
  for (std::size_t at = config.find("\nupstream "); at != std::string::npos;
       at = config.find("\nupstream ", at + 1)) {
    const std::size_t end = config.find('}', at);
    const std::string block = config.substr(at + 1, end - at - 1);
    SCOPED_TRACE(block.substr(0, block.find('{')));
    ++upstreams;
    const std::size_t setting = block.find("keepalive_timeout ");
    ASSERT_NE(setting, std::string::npos)
        << "no keepalive_timeout: nginx keeps idle connections 60 s";
    const std::size_t value = setting + std::string("keepalive_timeout ").size();
    const double kept = NginxSeconds(block.substr(value, block.find(';', value) - value));
    EXPECT_LT(kept, idle_timeout);
  }
  EXPECT_EQ(upstreams, 2);
}

}  // namespace
}  // namespace pedidos::testing
