// TDMPedidosAppServer: the orders data module as the SOAP layer serves it to
// data clients, through the provider interface IAppServerSOAP.
//
// Each object builds its own TDMPedidos, so creating one opens the module's
// connection and queries (and fails with the module's error when the database
// cannot be reached, which the caller answers as a fault). The provider
// operations themselves are not offered yet: each one fails with
// ERemotableException "<operation> is not available yet".
//
// One object serves one call on one thread.
#pragma once

#include <string_view>

#include "data/dm_pedidos.h"
#include "soap/app_server_intf.h"

namespace pedidos {

class TDMPedidosAppServer final : public IAppServerSOAP {
 public:
  // Builds the data module; throws its error.
  explicit TDMPedidosAppServer(const ConnectionSettings& settings);

  [[nodiscard]] TDMPedidos& Module() { return module_; }

  OleVariant SAS_ApplyUpdates(const WideString& provider_name, const OleVariant& delta,
                              std::int32_t max_errors, std::int32_t& error_count,
                              OleVariant& owner_data) override;
  OleVariant SAS_GetRecords(const WideString& provider_name, std::int32_t count,
                            std::int32_t& recs_out, std::int32_t options,
                            const WideString& command_text, OleVariant& params,
                            OleVariant& owner_data) override;
  OleVariant SAS_DataRequest(const WideString& provider_name, const OleVariant& data) override;
  TWideStringDynArray SAS_GetProviderNames() override;
  OleVariant SAS_GetParams(const WideString& provider_name, OleVariant& owner_data) override;
  OleVariant SAS_RowRequest(const WideString& provider_name, const OleVariant& row,
                            std::int32_t request_type, OleVariant& owner_data) override;
  void SAS_Execute(const WideString& provider_name, const WideString& command_text,
                   OleVariant& params, OleVariant& owner_data) override;

 private:
  [[noreturn]] static void NotAvailable(std::string_view operation);

  TDMPedidos module_;
};

}  // namespace pedidos
