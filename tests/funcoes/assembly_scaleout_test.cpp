// MontaPedidos scaled out: two pedidos-httpd front ends with the service
// library on one database of the Firebird server, and simultaneous calls
// split over both. Whatever the interleaving, every round ends with exactly
// one open order per supplier holding each due product once.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/http_test_support.h"
#include "funcoes/funcoes_test_support.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
constexpr char kSuccess[] = "Pedidos encaminhados aos fornecedores com sucesso!";

std::string MontaPedidosCall() {
  return Request(
      "POST", "/soap/Ifuncoes",
      {"Content-Type: text/xml", "SOAPAction: \"urn:funcoesIntf-Ifuncoes#MontaPedidos\""},
      std::string("<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                  "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
                  "<NS1:MontaPedidos xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"/>"
                  "</SOAP-ENV:Body></SOAP-ENV:Envelope>"));
}

TEST(AssemblyScaleOutTest, SimultaneousCallsOverTwoInstancesWriteOneOrderPerSupplier) {
  if (kService.empty())
    GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
  auto db = TestDatabase::OnServer(TestDatabase::Content::kSchema);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  // Ten rounds: an assembly lock that does not hold across the instances shows
  // in at least one of them in about 99 runs out of 100.
  constexpr int kRounds = 10;
  constexpr int kCalls = 8;  // per round, alternating between the instances
  constexpr int kProductsPerSupplier = 10;
  // Two suppliers with ten due products each.
  for (int f = 1; f <= 2; ++f) {
    db->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (" + std::to_string(f) + ")");
    for (int p = 1; p <= kProductsPerSupplier; ++p) {
      const std::string code = std::to_string(f * 100 + p);
      db->Exec(
          "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO, "
          "PRO_QNTDECOMPRAAUTO) VALUES (" +
          code + ", " + std::to_string(f) + ", 0, 5, " + code + ")");
    }
  }
  const std::vector<std::string> env = {
      "PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + db->settings().database,
      "PEDIDOS_USER_NAME=" + db->settings().user_name,
      "PEDIDOS_PASSWORD=" + db->settings().password, "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
  std::unique_ptr<ServerProcess> instances[2];
  for (auto& instance : instances) {
    instance = std::make_unique<ServerProcess>(
        kHttpd, std::vector<std::string>{"--extension", kService}, env);
    ASSERT_NE(instance->port(), 0) << instance->Output();
  }

  const std::string call = MontaPedidosCall();
  std::vector<std::string> failed_rounds;
  for (int round = 1; round <= kRounds; ++round) {
    db->Exec("DELETE FROM ITENS_PEDIDO");
    db->Exec("DELETE FROM PEDIDOS");
    std::vector<std::string> answers(kCalls);
    std::latch start(kCalls);
    std::vector<std::thread> clients;
    for (int c = 0; c < kCalls; ++c) {
      clients.emplace_back([&, c] {
        HttpConnection connection(instances[c % 2]->port());
        start.arrive_and_wait();
        if (!connection.connected() || !connection.Send(call)) return;
        const auto response = connection.Read(60s);
        if (response) answers[static_cast<std::size_t>(c)] = response->body;
      });
    }
    for (std::thread& client : clients) client.join();
    for (int c = 0; c < kCalls; ++c) {
      EXPECT_NE(answers[static_cast<std::size_t>(c)].find(kSuccess), std::string::npos)
          << "round " << round << ", call " << c << ": " << answers[static_cast<std::size_t>(c)];
    }
    // One order per supplier, open; one item per product, in its supplier's
    // order with its quantity.
    const std::vector<std::string> orders = Rows(
        *db, "SELECT FOR_CODIGO, COUNT(*) FROM PEDIDOS WHERE PED_STATUS = 'A' GROUP BY FOR_CODIGO");
    const std::string all_orders = db->Scalar("SELECT COUNT(*) FROM PEDIDOS");
    const std::string items = db->Scalar("SELECT COUNT(*) FROM ITENS_PEDIDO");
    const std::string placed = db->Scalar(
        "SELECT COUNT(DISTINCT I.PRO_CODIGO) FROM ITENS_PEDIDO I JOIN PEDIDOS P ON P.PED_CODIGO = "
        "I.PED_CODIGO "
        "JOIN PRODUTOS R ON R.PRO_CODIGO = I.PRO_CODIGO WHERE R.FOR_CODIGO = P.FOR_CODIGO AND "
        "I.ITP_QNTDE = R.PRO_QNTDECOMPRAAUTO");
    if (orders != std::vector<std::string>{"1|1", "2|1"} || all_orders != "2" || items != "20" ||
        placed != "20") {
      std::string what = "round " + std::to_string(round) + ": open orders per supplier";
      for (const std::string& row : orders) what += " [" + row + "]";
      what += ", " + all_orders + " orders, " + items + " items, " + placed + " products placed";
      failed_rounds.push_back(what);
    }
  }
  EXPECT_TRUE(failed_rounds.empty())
      << failed_rounds.size() << " of " << kRounds << " rounds failed:\n"
      << [&] {
           std::string text;
           for (const std::string& line : failed_rounds) text += line + "\n";
           return text;
         }();
}

}  // namespace
}  // namespace pedidos::testing
