// Helpers shared by the tests of the order functions: enciphered arguments,
// readable dumps of the orders database, and the concurrency scenarios that
// run both on the embedded engine and on the server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "funcoes/criptografia.h"
#include "funcoes/funcoes_impl.h"
#include "support/test_database.h"

namespace pedidos::testing {

// A key of four characters, like the service's, one of them above 127.
inline const std::u16string kTestKey = u"P\u00E9d7";

inline FuncoesContext ContextFor(const TestDatabase& db) {
  return FuncoesContext{db.settings(), kTestKey, {}};
}

// `plain` (single bytes, read as the codes 0..255) enciphered with kTestKey.
// Successive calls use different start values, so that the tests do not
// depend on one.
inline std::string Cifra(std::string_view plain) {
  static std::atomic<unsigned> next_start{0};
  std::u16string codes;
  for (const char c : plain) codes.push_back(static_cast<unsigned char>(c));
  const auto start = static_cast<std::uint8_t>((next_start.fetch_add(1) * 97u + 255u) % 256u);
  return Encipher(codes, kTestKey, start);
}

// Every row of `sql`, its columns as text joined by "|".
inline std::vector<std::string> Rows(const TestDatabase& db, std::string_view sql) {
  SqlConnection connection("sqlTest", db.settings());
  connection.Open();
  SqlQuery query("sqlTest", connection);
  query.SetSql(std::string(sql));
  query.Open();
  std::vector<std::string> rows;
  for (; !query.Eof(); query.Next()) {
    std::string row;
    for (std::size_t i = 0; i < query.fields().size(); ++i) {
      if (i > 0) row += "|";
      row += query.Value(i).ToText();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// PEDIDOS as "code|supplier|status|date", an order of today's date shown as
// "today".
inline std::vector<std::string> Orders(const TestDatabase& db) {
  return Rows(db,
              "SELECT PED_CODIGO, FOR_CODIGO, PED_STATUS, CASE WHEN PED_DATA = CURRENT_DATE "
              "THEN 'today' ELSE CAST(PED_DATA AS VARCHAR(10)) END FROM PEDIDOS ORDER BY 1");
}

// ITENS_PEDIDO as "order|product|quantity".
inline std::vector<std::string> Items(const TestDatabase& db) {
  return Rows(db, "SELECT PED_CODIGO, PRO_CODIGO, ITP_QNTDE FROM ITENS_PEDIDO ORDER BY 1, 2, 3");
}

// 25 threads make 40 calls each of AtualizarEstoqueProduto "+" "1" on
// product 1, each call on an object of its own as the service does; every
// call succeeds and the stock ends exactly 1000 higher.
inline void ExpectConcurrentStockIncrementsAllCount(const TestDatabase& db) {
  constexpr int kThreads = 25;
  constexpr int kCallsPerThread = 40;
  db.Exec("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 7 WHERE PRO_CODIGO = 1");
  const FuncoesContext context = ContextFor(db);
  std::atomic<int> succeeded{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kCallsPerThread; ++i) {
        Tfuncoes funcoes(context);
        if (funcoes.AtualizarEstoqueProduto(Cifra("1"), Cifra("1"), "+")) ++succeeded;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), kThreads * kCallsPerThread);
  EXPECT_EQ(db.Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"),
            std::to_string(7 + kThreads * kCallsPerThread));
}

// Several assemblies started together over 12 suppliers with 3 due products
// each (db holds the schema only): every supplier ends with one open order
// holding each of its products once.
inline void ExpectConcurrentAssembliesWriteEachOrderAndItemOnce(const TestDatabase& db,
                                                                int assemblies) {
  constexpr int kSuppliers = 12;
  constexpr int kProductsPerSupplier = 3;
  for (int f = 1; f <= kSuppliers; ++f) {
    db.Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (" + std::to_string(f) + ")");
    for (int p = 0; p < kProductsPerSupplier; ++p) {
      const int code = f * 10 + p;
      db.Exec(
          "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO,"
          " PRO_QNTDECOMPRAAUTO) VALUES (" +
          std::to_string(code) + ", " + std::to_string(f) + ", 0, 5, " + std::to_string(code) +
          ")");
    }
  }
  const FuncoesContext context = ContextFor(db);
  std::vector<std::string> results(static_cast<std::size_t>(assemblies));
  std::latch start(assemblies);
  std::vector<std::thread> threads;
  for (int a = 0; a < assemblies; ++a) {
    threads.emplace_back([&, a] {
      Tfuncoes funcoes(context);
      start.arrive_and_wait();
      results[static_cast<std::size_t>(a)] = funcoes.MontaPedidos();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) {
    EXPECT_EQ(result, "Pedidos encaminhados aos fornecedores com sucesso!");
  }
  EXPECT_EQ(Rows(db,
                 "SELECT FOR_CODIGO, COUNT(*) FROM PEDIDOS GROUP BY FOR_CODIGO "
                 "HAVING COUNT(*) <> 1"),
            std::vector<std::string>{});
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM PEDIDOS WHERE PED_STATUS = 'A'"),
            std::to_string(kSuppliers));
  // Each product once, in its own supplier's order, with its quantity.
  EXPECT_EQ(Rows(db,
                 "SELECT I.PRO_CODIGO, COUNT(*) FROM ITENS_PEDIDO I GROUP BY I.PRO_CODIGO "
                 "HAVING COUNT(*) <> 1"),
            std::vector<std::string>{});
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM ITENS_PEDIDO I JOIN PEDIDOS P ON P.PED_CODIGO = "
                      "I.PED_CODIGO JOIN PRODUTOS R ON R.PRO_CODIGO = I.PRO_CODIGO WHERE "
                      "R.FOR_CODIGO = P.FOR_CODIGO AND I.ITP_QNTDE = R.PRO_QNTDECOMPRAAUTO"),
            std::to_string(kSuppliers * kProductsPerSupplier));
}

}  // namespace pedidos::testing
