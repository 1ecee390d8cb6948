// IWSDLPublish: the description publisher's own SOAP interface (port type list,
// WSDL per port type, type systems and their schemas), as the SOAP layer calls it.
//
// Contract: texts are UTF-16; an error is reported by throwing an exception whose
// message becomes the fault string. An implementing object serves one call.
#pragma once

#include "contract/app_server_intf.h"

namespace pedidos {

class IWSDLPublish {
 public:
  virtual ~IWSDLPublish() = default;
  virtual TWideStringDynArray GetPortTypeList() = 0;
  virtual WideString GetWSDLForPortType(const WideString& port_type) = 0;
  virtual TWideStringDynArray GetTypeSystemsList() = 0;
  virtual WideString GetXSDForTypeSystem(const WideString& type_system) = 0;
};

}  // namespace pedidos
