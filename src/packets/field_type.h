// Data types of fields and parameters, numbered as client datasets number them
// (packed parameter lists and data packets carry these codes), with their
// display names.
#pragma once

#include <cstdint>
#include <string_view>

namespace pedidos {

enum class FieldType : std::int32_t {
  kUnknown = 0,
  kString,
  kSmallint,
  kInteger,
  kWord,
  kBoolean,
  kFloat,
  kCurrency,
  kBCD,
  kDate,
  kTime,
  kDateTime,
  kBytes,
  kVarBytes,
  kAutoInc,
  kBlob,
  kMemo,
  kGraphic,
  kFmtMemo,
  kParadoxOle,
  kDBaseOle,
  kTypedBinary,
  kCursor,
  kFixedChar,
  kWideString,
  kLargeint,
  kADT,
  kArray,
  kReference,
  kDataSet,
  kOraBlob,
  kOraClob,
  kVariant,
  kInterface,
  kIDispatch,
  kGuid,
  kTimeStamp,
  kFMTBcd,
  kFixedWideChar,
  kWideMemo,
  kOraTimeStamp,
  kOraInterval,
};

inline constexpr std::int32_t kLastFieldTypeCode =
    static_cast<std::int32_t>(FieldType::kOraInterval);

// The display name of a type ("Integer", "String", "FMTBcd", ...), as error
// messages show it. Codes outside the table give "Unknown".
[[nodiscard]] std::string_view FieldTypeName(FieldType type);

// True for the types that hold text (String, FixedChar, WideString, FixedWideChar).
[[nodiscard]] bool IsTextFieldType(FieldType type);

// Kind of a statement parameter, numbered as packed parameter lists number it.
enum class ParamType : std::int32_t {
  kUnknown = 0,
  kInput = 1,
  kOutput = 2,
  kInputOutput = 3,
  kResult = 4,
};

}  // namespace pedidos
