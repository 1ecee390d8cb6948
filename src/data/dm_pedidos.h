// The orders data module TDMPedidos: one database connection, the five fixed
// queries of the service and one dataset provider per query.
//
// A module is built for one SOAP call on the data interfaces or for one
// database step of an order function, and freed when that ends. Building it
// opens the connection and then every query, each with its parameters sent as
// NULL, so that right after construction four queries are open and empty and
// the order query stands on the first order by date. If any of that fails the
// constructor throws the error and everything built so far is torn down again.
//
// A module is used by one thread at a time; its lock() serialises provider
// operations should a module ever be shared.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/sql_connection.h"
#include "data/sql_query.h"

namespace pedidos {

// A dataset provider: exposes one query to data clients under its name.
// Every provider of the module is exported, with only the quote-character
// option, updates written with every field in the WHERE clause and changes
// resolved by generated SQL.
class TDataSetProvider {
 public:
  TDataSetProvider(std::string name, SqlQuery& dataset, std::vector<TDataSetProvider*>& list);
  ~TDataSetProvider();
  TDataSetProvider(const TDataSetProvider&) = delete;
  TDataSetProvider& operator=(const TDataSetProvider&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] SqlQuery& dataset() const { return dataset_; }
  [[nodiscard]] bool exported() const { return true; }

 private:
  const std::string name_;
  SqlQuery& dataset_;
  std::vector<TDataSetProvider*>& list_;
};

class TDMPedidos {
 public:
  static constexpr std::string_view kComponentName = "DMPedidos";

  // Builds the module and opens its connection and queries. Throws the
  // connection's or a query's error (a query's field-binding errors carry the
  // query's name); nothing stays open after a failure.
  explicit TDMPedidos(const ConnectionSettings& settings);
  ~TDMPedidos();
  TDMPedidos(const TDMPedidos&) = delete;
  TDMPedidos& operator=(const TDMPedidos&) = delete;

  // The statement texts, CR LF after every line.
  static const std::string& ProdutosSql();
  static const std::string& FornecedoresSql();
  static const std::string& PedidosSql();
  static const std::string& ItensPedidoSql();
  static const std::string& PedidosPorFornecedorSql();

  [[nodiscard]] SqlConnection& sqlConexao() { return sql_conexao_; }
  [[nodiscard]] SqlQuery& sqlProdutos() { return sql_produtos_; }
  [[nodiscard]] SqlQuery& sqlFornecedores() { return sql_fornecedores_; }
  [[nodiscard]] SqlQuery& sqlPedidos() { return sql_pedidos_; }
  [[nodiscard]] SqlQuery& sqlItens_Pedido() { return sql_itens_pedido_; }
  [[nodiscard]] SqlQuery& sqlPedidosPorFornecedor() { return sql_pedidos_por_fornecedor_; }

  // The providers in creation order: dspProdutos, dspFornecedores, dspPedidos,
  // dspItens_Pedido, dspPedidosPorFornecedor.
  [[nodiscard]] const std::vector<TDataSetProvider*>& providers() const { return providers_; }

  // Held by each provider operation for its whole duration.
  [[nodiscard]] std::recursive_mutex& lock() { return lock_; }

 private:
  // Declared in creation order; destroyed in reverse.
  std::recursive_mutex lock_;
  std::vector<TDataSetProvider*> providers_;
  SqlConnection sql_conexao_;
  SqlQuery sql_produtos_;
  SqlQuery sql_fornecedores_;
  SqlQuery sql_pedidos_;
  SqlQuery sql_itens_pedido_;
  SqlQuery sql_pedidos_por_fornecedor_;
  TDataSetProvider dsp_produtos_;
  TDataSetProvider dsp_fornecedores_;
  TDataSetProvider dsp_pedidos_;
  TDataSetProvider dsp_itens_pedido_;
  TDataSetProvider dsp_pedidos_por_fornecedor_;
};

}  // namespace pedidos
