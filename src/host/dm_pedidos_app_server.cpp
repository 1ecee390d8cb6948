/*
 * Implements the provider interface over a data module of its own. Construction does the real
 * work; every provider operation goes straight to NotAvailable, which throws with the operation's
 * name, so `module_` is reached only through Module().
 */
#include "host/dm_pedidos_app_server.h"

#include <string>

#include "soap/soap_dispatch.h"

namespace pedidos {

// An error from building `module_` leaves this constructor, so no half-built object exists.
TDMPedidosAppServer::TDMPedidosAppServer(const ConnectionSettings& settings) : module_(settings) {}

// Declared [[noreturn]], which lets the operations below that have a result type end without a
// return statement.
void TDMPedidosAppServer::NotAvailable(std::string_view operation) {
  throw ERemotableException(std::string(operation) + " is not available yet");
}

// The parameters are unnamed because nothing reads them; `error_count` and the owner data keep the
// caller's values.
OleVariant TDMPedidosAppServer::SAS_ApplyUpdates(const WideString&, const OleVariant&, std::int32_t,
                                                 std::int32_t&, OleVariant&) {
  NotAvailable("SAS_ApplyUpdates");
}

OleVariant TDMPedidosAppServer::SAS_GetRecords(const WideString&, std::int32_t, std::int32_t&,
                                               std::int32_t, const WideString&, OleVariant&,
                                               OleVariant&) {
  NotAvailable("SAS_GetRecords");
}

OleVariant TDMPedidosAppServer::SAS_DataRequest(const WideString&, const OleVariant&) {
  NotAvailable("SAS_DataRequest");
}

TWideStringDynArray TDMPedidosAppServer::SAS_GetProviderNames() {
  NotAvailable("SAS_GetProviderNames");
}

OleVariant TDMPedidosAppServer::SAS_GetParams(const WideString&, OleVariant&) {
  NotAvailable("SAS_GetParams");
}

OleVariant TDMPedidosAppServer::SAS_RowRequest(const WideString&, const OleVariant&, std::int32_t,
                                               OleVariant&) {
  NotAvailable("SAS_RowRequest");
}

void TDMPedidosAppServer::SAS_Execute(const WideString&, const WideString&, OleVariant&,
                                      OleVariant&) {
  NotAvailable("SAS_Execute");
}

}  // namespace pedidos
