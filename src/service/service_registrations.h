// The invokable interfaces of the service and their registration at start-up.
//
// Six interfaces are registered, in this order: InquireSoap (UDDI inquiry, never
// implemented), IWSDLPublish, IAppServer, IAppServerSOAP (the platform's), then the
// service's own IDMPedidos and Ifuncoes; and three classes: TWSDLPublish,
// TDMPedidos (with a factory) and Tfuncoes. The application passes the callables
// that create the implementing objects, so this layer depends on no
// implementation:
//
//   ServiceFactories factories;
//   factories.tfuncoes = [&] { return std::make_shared<Tfuncoes>(settings); };
//   factories.tdm_pedidos = [&] { return std::make_shared<TDMPedidos>(settings); };
//   RegisterServiceInterfaces(InvRegistry(), ServiceNamespacesOf(settings), factories);
//   const SoapEndpoint endpoint = MakeSoapEndpoint(InvRegistry(), settings);
//
// Each callable runs once per call, under the registry lock, and hands back a new
// object (or null for "none", answered with the no-class fault). IAppServer calls
// reach the IAppServerSOAP methods of the same module (AS_X calls SAS_X).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/settings.h"
#include "contract/app_server_intf.h"
#include "contract/funcoes_intf.h"
#include "contract/wsdl_publish_intf.h"
#include "soap/invoke_registry.h"

namespace pedidos {

// Type information of the registered interfaces (static, process lifetime).
[[nodiscard]] const InterfaceInfo& InquireSoapInterface();
[[nodiscard]] const InterfaceInfo& IWSDLPublishInterface();
[[nodiscard]] const InterfaceInfo& IAppServerInterface();
[[nodiscard]] const InterfaceInfo& IAppServerSOAPInterface();
[[nodiscard]] const InterfaceInfo& IDMPedidosInterface();
[[nodiscard]] const InterfaceInfo& IfuncoesInterface();

struct ServiceNamespaces {
  // The platform types namespace: IWSDLPublish, IAppServerSOAP, VarArrayType.
  std::string types_namespace;
  // The application-server namespace of IAppServer.
  std::string app_server_namespace;
};

// The two namespaces as the settings TypesNamespace and AppServerNamespace give them.
[[nodiscard]] inline ServiceNamespaces ServiceNamespacesOf(const Settings& settings) {
  return {settings.types_namespace, settings.app_server_namespace};
}

struct ServiceFactories {
  // Constructor of Tfuncoes (a new business object per call).
  std::function<std::shared_ptr<Ifuncoes>()> tfuncoes;
  // Factory of TDMPedidos (a new orders data module, with its connection, per
  // call). When unset, calls of the data interfaces are answered with a fault
  // saying that the orders data module is not available.
  std::function<std::shared_ptr<IAppServerSOAP>()> tdm_pedidos;
  // Constructor of TWSDLPublish; when unset IWSDLPublish calls get the no-class fault.
  std::function<std::shared_ptr<IWSDLPublish>()> twsdl_publish;
};

// Performs the registrations of the platform and of the service, in start-up
// order. Call once, before the first request, on the start-up thread.
//
// With a ServedInterfaces list (`served` not `all`) only the listed
// interfaces are registered, and InquireSoap, which the service never
// implements, is left out too: to the registry, and so to every lookup by
// SOAP action or path and to every description, an interface that is not
// served does not exist. A class is registered only when one of its
// interfaces is.
void RegisterServiceInterfaces(TInvokableClassRegistry& registry,
                               const ServiceNamespaces& namespaces,
                               const ServiceFactories& factories,
                               const ServedInterfaceList& served = {});

}  // namespace pedidos
