// Packed parameter lists: how statement parameters travel between data clients
// and the providers (the Params of SAS_GetRecords and SAS_Execute, the result
// of SAS_GetParams).
//
// A packed list is Null (or Empty) when there are no parameters, otherwise a
// one-dimensional variant array indexed from 0 with one element per parameter;
// each element is a variant array of up to seven values: name, value (Null for
// NULL), data type code (FieldType), parameter kind (ParamType), size,
// precision and numeric scale. The service always writes all seven; it reads
// the name and the value and takes the other five when present.
//
// Text values travel as wide strings and are single-byte text of the service's
// code page inside. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/ansi_text.h"
#include "contract/ole_variant.h"
#include "data/sql_query.h"

namespace pedidos {

// Bit set of parameter kinds, one bit per ParamType value.
using ParamKindSet = std::uint32_t;
[[nodiscard]] constexpr ParamKindSet KindBit(ParamType kind) {
  return ParamKindSet{1} << static_cast<std::int32_t>(kind);
}
inline constexpr ParamKindSet kAllParamKinds = 0x1F;
// What SAS_GetRecords hands back for a positive Count.
inline constexpr ParamKindSet kFetchParamKinds =
    KindBit(ParamType::kInput) | KindBit(ParamType::kOutput) | KindBit(ParamType::kInputOutput) |
    KindBit(ParamType::kResult);
// What goes back otherwise, and from SAS_Execute.
inline constexpr ParamKindSet kReturnedParamKinds =
    KindBit(ParamType::kOutput) | KindBit(ParamType::kInputOutput);

// The parameters of `params` whose kind is in `kinds`, packed in their order;
// Null when none is. An unbound parameter travels with the value Null.
[[nodiscard]] OleVariant PackParams(const std::vector<SqlParam>& params, ParamKindSet kinds,
                                    const AnsiCodePage& code_page = AnsiCodePage::Windows1252());

// The start of the message of every list UnpackParams refuses.
inline constexpr std::string_view kParamsExpected =
    "Params must be Null or a list of parameters, each [name, value, data type, param type]";

// The parameters of a client's packed list, in its order: none for Empty,
// Null and a list without elements. Anything else that is not a
// one-dimensional variant array of parameters fails with an EDatabaseError
// whose message is kParamsExpected, ": " and what is wrong, the parameters
// counted from 1: "it is not a list", "parameter 2 is not a list",
// "parameter 2 is empty", "the name of parameter 2 is not text", "the data
// type of parameter 2 is not a code from 0 to 41", "the param type of
// parameter 2 is not a code from 0 to 4", "the size (precision, scale) of
// parameter 2 is not a whole number", "the value of parameter 2 is of no
// kind a parameter can hold" (an array other than bytes, an infinite or NaN
// number, a date outside the years 1..9999, an unsigned beyond Int64). So a
// list a client got wrong is never taken for no parameters. A parameter
// with the value Empty or Null is unbound: it goes as NULL when it has a
// type and fails the statement when it has none. A parameter without a type
// code takes the type of its value.
[[nodiscard]] std::vector<SqlParam> UnpackParams(
    const OleVariant& packed, const AnsiCodePage& code_page = AnsiCodePage::Windows1252());

// True when the two lists are equal element by element: name, kind, data type,
// value, NULL-ness and whether bound.
[[nodiscard]] bool SameParams(const std::vector<SqlParam>& a, const std::vector<SqlParam>& b);

}  // namespace pedidos
