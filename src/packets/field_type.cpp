/*
 * Turns a field type code into its display name through a table indexed by the code, and tells
 * text types from the rest by direct comparison.
 */
#include "packets/field_type.h"

#include <array>

namespace pedidos {

std::string_view FieldTypeName(FieldType type) {
  // Entries must stay in enumerator order; one missing at the end would still compile and leave an
  // empty name.
  static constexpr std::array<std::string_view, kLastFieldTypeCode + 1> kNames = {
      "Unknown",    "String",     "SmallInt",      "Integer",     "Word",         "Boolean",
      "Float",      "Currency",   "BCD",           "Date",        "Time",         "DateTime",
      "Bytes",      "VarBytes",   "AutoInc",       "Blob",        "Memo",         "Graphic",
      "FmtMemo",    "ParadoxOle", "dBaseOle",      "TypedBinary", "Cursor",       "FixedChar",
      "WideString", "LargeInt",   "ADT",           "Array",       "Reference",    "DataSet",
      "OraBlob",    "OraClob",    "Variant",       "Interface",   "IDispatch",    "Guid",
      "TimeStamp",  "FMTBcd",     "FixedWideChar", "WideMemo",    "OraTimeStamp", "OraInterval"};
  const auto code = static_cast<std::int32_t>(type);
  // The enum can hold any 32-bit code, so both ends are checked before indexing: 41 gives
  // "OraInterval", 42 and -1 give "Unknown".
  if (code < 0 || code > kLastFieldTypeCode) return kNames[0];
  return kNames[static_cast<std::size_t>(code)];
}

// Memo types, kWideMemo included, give false.
bool IsTextFieldType(FieldType type) {
  return type == FieldType::kString || type == FieldType::kFixedChar ||
         type == FieldType::kWideString || type == FieldType::kFixedWideChar;
}

}  // namespace pedidos
