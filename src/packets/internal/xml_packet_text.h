// Private to the data-packet library: values as the XML forms spell them
// (the writer in xml_packet_writer.cpp, the reader in xml_packet_reader.cpp),
// and the ROW attributes that are no field.
//
// Dates are "YYYYMMDD", times "HH:MM:SSmmm", timestamps the two joined by
// 'T'; bytes are upper-case hex, booleans TRUE or FALSE (read in three
// spellings), lists of numbers separated by one blank.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ansi_text.h"
#include "packets/data_packet.h"

namespace pedidos::packet {

inline constexpr std::string_view kRowState = "RowState";
inline constexpr std::string_view kRowBlanks = "RowBlanks";
inline constexpr std::string_view kRowNulls = "RowNulls";

// "1 2 3".
[[nodiscard]] std::string NumberList(const std::vector<std::int32_t>& numbers);

// The text of a value of `field` that is not text (text is escaped by the
// writer as it stands).
[[nodiscard]] std::string ValueText(const PacketField& field, const DbValue& value);

// A 32-bit decimal integer, nothing around it.
[[nodiscard]] std::optional<std::int32_t> ParseInt32(std::string_view text);
// NumberList's form; empty text is the empty list.
[[nodiscard]] std::optional<std::vector<std::int32_t>> ParseList(std::string_view text);
[[nodiscard]] std::optional<bool> ParseBoolean(std::string_view text);
// The value of `field` that `text` (UTF-8) spells; text fields convert to
// `code_page` (which fails with EAnsiTextError). A decimal that does not fit
// the field's scale keeps its own, for validation to report.
[[nodiscard]] std::optional<DbValue> ParseValue(const PacketField& field, std::string_view text,
                                                const AnsiCodePage& code_page);

}  // namespace pedidos::packet
