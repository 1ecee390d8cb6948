// The orders data module TDMPedidos: one database connection, the five fixed
// queries of the service and one dataset provider per query.
//
// A module is built for one SOAP call on the data interfaces or for one
// database step of an order function, and freed when that ends. Loading it
// opens the connection and then every query, each with its parameters sent as
// NULL, so that right after loading four queries are open and empty and the
// order query stands on the first order by date. A module loads when it is
// built (ModuleLoading::kAtCreation: if any of that fails the constructor
// throws the error and everything built so far is torn down again), or at its
// first provider operation (kAtFirstUse).
//
// The module serves data clients through IAppServerSOAP: each of the seven
// operations finds its provider by name (a case-sensitive comparison of the
// whole name, the first equal one in creation order) and runs under the
// module's lock, released on every path. Owner data goes back unchanged.
//
// A module is used by one thread at a time; its lock() serialises provider
// operations should a module ever be shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/settings.h"
#include "contract/app_server_intf.h"
#include "data/dataset_provider.h"
#include "data/sql_connection.h"
#include "data/sql_query.h"

namespace pedidos {

// Bounds on what one provider operation of a module may build.
struct ProviderLimits {
  // The largest data packet SAS_GetRecords writes, in bytes.
  std::size_t max_packet_size = kDefaultMaxPacketSize;

  // The limits of the deployment settings (MaxPacketSize). Fails with
  // ESettingsError naming the setting, like MaxPacketSizeOf.
  [[nodiscard]] static ProviderLimits FromSettings(const Settings& settings);
};

// When a module opens its connection and queries.
enum class ModuleLoading {
  // When it is built: a module exists only with its connection open and its
  // five queries run.
  kAtCreation,
  // At its first provider operation, which then fails with the error a
  // creation would have met. Building the module does no database work, so
  // that creations can stay serialised (the invokable registry creates under
  // its lock) while the database work of many calls runs side by side. Each
  // query then defers its statement to the first read of its rows
  // (SqlQuery::set_defers_execution): what no provider reads in the call is
  // never run. For modules on kept attachments, where the statements are
  // prepared already.
  kAtFirstUse,
};

class TDMPedidos final : public IAppServerSOAP {
 public:
  static constexpr std::string_view kComponentName = "DMPedidos";

  // Builds the module; every provider gets `limits`. With kAtCreation opens
  // its connection and queries and throws the connection's or a query's
  // error (a query's field-binding errors carry the query's name); nothing
  // stays open after a failure.
  explicit TDMPedidos(const ConnectionSettings& settings, const ProviderLimits& limits = {},
                      ModuleLoading loading = ModuleLoading::kAtCreation);
  ~TDMPedidos() override;
  TDMPedidos(const TDMPedidos&) = delete;
  TDMPedidos& operator=(const TDMPedidos&) = delete;

  // The statement texts, CR LF after every line.
  static const std::string& ProdutosSql();
  static const std::string& FornecedoresSql();
  static const std::string& PedidosSql();
  static const std::string& ItensPedidoSql();
  static const std::string& PedidosPorFornecedorSql();

  // The components. With kAtFirstUse the connection and queries are closed
  // until the first provider operation (or Load).
  [[nodiscard]] SqlConnection& sqlConexao() { return sql_conexao_; }
  [[nodiscard]] SqlQuery& sqlProdutos() { return sql_produtos_; }
  [[nodiscard]] SqlQuery& sqlFornecedores() { return sql_fornecedores_; }
  [[nodiscard]] SqlQuery& sqlPedidos() { return sql_pedidos_; }
  [[nodiscard]] SqlQuery& sqlItens_Pedido() { return sql_itens_pedido_; }
  [[nodiscard]] SqlQuery& sqlPedidosPorFornecedor() { return sql_pedidos_por_fornecedor_; }

  // The providers in creation order: dspProdutos, dspFornecedores, dspPedidos,
  // dspItens_Pedido, dspPedidosPorFornecedor.
  [[nodiscard]] const std::vector<TDataSetProvider*>& providers() const { return providers_; }

  // The exported provider whose name equals `provider_name`. Fails with
  // EDatabaseError "Provider not exported: NAME" (the name as sent).
  [[nodiscard]] TDataSetProvider& FindProvider(const WideString& provider_name);

  // Opens the connection and the five queries unless they are open (each
  // provider operation does this first). Throws the connection's or a
  // query's error; nothing stays open after a failure.
  void Load();

  // IAppServerSOAP. Every failure is an exception whose message is the
  // fault text; see TDataSetProvider for each operation's contract.
  OleVariant SAS_ApplyUpdates(const WideString& provider_name, const OleVariant& delta,
                              std::int32_t max_errors, std::int32_t& error_count,
                              OleVariant& owner_data) override;
  OleVariant SAS_GetRecords(const WideString& provider_name, std::int32_t count,
                            std::int32_t& recs_out, std::int32_t options,
                            const WideString& command_text, OleVariant& params,
                            OleVariant& owner_data) override;
  // Null: no provider handles data requests.
  OleVariant SAS_DataRequest(const WideString& provider_name, const OleVariant& data) override;
  // The exported providers' names, sorted without regard to ASCII case.
  TWideStringDynArray SAS_GetProviderNames() override;
  OleVariant SAS_GetParams(const WideString& provider_name, OleVariant& owner_data) override;
  OleVariant SAS_RowRequest(const WideString& provider_name, const OleVariant& row,
                            std::int32_t request_type, OleVariant& owner_data) override;
  void SAS_Execute(const WideString& provider_name, const WideString& command_text,
                   OleVariant& params, OleVariant& owner_data) override;

 private:
  // Fixed after construction.
  const ModuleLoading loading_;
  // Declared in creation order; destroyed in reverse.
  RecursiveMutex lock_;
  bool loaded_ GUARDED_BY(lock_) = false;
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
