// ProviderSchema: what a provider knows of the fields of its dataset, and how
// the fields of a packet a client sends (a delta, or the rows of a refresh) are
// mapped onto them.
//
// Every table and column name that reaches a generated statement comes from
// the provider's own description, never from the packet: the packet only
// names which of the provider's fields it carries (by field name, ASCII case
// ignored) and may restrict how they take part (its update flags are masked
// with the provider's, SERVER_CALC, read-only and hidden only take a field
// out). A packet's ORIGIN is accepted only when it names, compared as the
// database compares identifiers, the provider's own origin of that field;
// anything else refuses the whole packet. Whether a field is write-only is a
// property of the provider's field, so no spelling of a name in a packet can
// make a write-only column readable or comparable.
//
// The functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/update_statements.h"
#include "packets/data_packet.h"

namespace pedidos {

// One field of a provider's dataset, as the provider describes it.
struct ProviderField {
  std::string name;           // the dataset's field name
  std::string origin_table;   // the table and column the field reads, as the
  std::string origin_column;  // database keeps the names (see NormalIdentifier)
  std::int32_t provider_flags = kDefaultProviderFlags;  // the most a packet may claim
  bool key = false;  // part of the table's key (the first fitting primary or unique index)
  // A column whose stored values never leave the provider (see
  // ResolveField::write_only); `seal` turns each value written to it.
  bool write_only = false;
  SealFunction seal = nullptr;
};

struct ProviderSchema {
  // The table changes are written to, as the database keeps its name; empty
  // when the provider's statement names none.
  std::string table;
  std::vector<ProviderField> fields;  // in the dataset's field order

  // The field of that name (ASCII case ignored), or nullptr.
  [[nodiscard]] const ProviderField* Find(std::string_view name) const;
};

// How the fields of `packet` take part in statements on `schema.table`, one
// entry per packet field in packet order. Each entry's column is the
// provider's origin column of that field; a field whose origin lies in
// another table takes part in nothing. The flags are the packet's masked with
// the provider's; when no field ends up a key, the schema's key fields are
// the key. Fails with EDataPacketError for a field the schema does not have
// and for an ORIGIN that is not, normalised, the provider's origin of its
// field; each message begins with `what` (e.g. "Delta for provider
// dspProdutos") and names the field.
[[nodiscard]] std::vector<ResolveField> ResolvePacketFields(const ProviderSchema& schema,
                                                            const DataPacket& packet,
                                                            std::string_view what);

// The packet field of a persistent field of a query: width, precision and
// scale moved to where packets keep them; no flags.
[[nodiscard]] PacketField PacketFieldFromDef(const FieldDef& field);

}  // namespace pedidos
