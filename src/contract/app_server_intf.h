// IAppServerSOAP: the provider interface of data modules, as the SOAP layer calls
// it for IDMPedidos, IAppServerSOAP and IAppServer requests.
//
// An orders data module implements this one interface. IDMPedidos declares no
// operation of its own, so its calls reach the same methods; IAppServer calls
// (the AS_ names) are adapted onto them by the SOAP layer. Data packets, packed
// parameter lists and owner data travel as OleVariant; provider names and command
// texts as UTF-16 wide strings.
//
// Contract: an error is reported by throwing an exception whose message becomes
// the fault string of the SOAP answer; var and out parameters are then not sent
// back. An implementing object serves one call on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/ole_variant.h"

namespace pedidos {

using WideString = std::u16string;
using TWideStringDynArray = std::vector<std::u16string>;

class IAppServerSOAP {
 public:
  virtual ~IAppServerSOAP() = default;

  // Applies a delta packet; error_count receives the number of failed records;
  // returns the error packet or Null.
  virtual OleVariant SAS_ApplyUpdates(const WideString& provider_name, const OleVariant& delta,
                                      std::int32_t max_errors, std::int32_t& error_count,
                                      OleVariant& owner_data) = 0;
  // Fetches up to count records (-1: all); recs_out receives the number written.
  virtual OleVariant SAS_GetRecords(const WideString& provider_name, std::int32_t count,
                                    std::int32_t& recs_out, std::int32_t options,
                                    const WideString& command_text, OleVariant& params,
                                    OleVariant& owner_data) = 0;
  virtual OleVariant SAS_DataRequest(const WideString& provider_name, const OleVariant& data) = 0;
  virtual TWideStringDynArray SAS_GetProviderNames() = 0;
  virtual OleVariant SAS_GetParams(const WideString& provider_name, OleVariant& owner_data) = 0;
  virtual OleVariant SAS_RowRequest(const WideString& provider_name, const OleVariant& row,
                                    std::int32_t request_type, OleVariant& owner_data) = 0;
  virtual void SAS_Execute(const WideString& provider_name, const WideString& command_text,
                           OleVariant& params, OleVariant& owner_data) = 0;
};

}  // namespace pedidos
