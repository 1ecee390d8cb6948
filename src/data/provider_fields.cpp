/*
 * Maps the fields of a client's packet onto the provider's own description of its dataset. Each
 * packet field is looked up by name, its origin is checked when it gives one, and the entry built
 * takes column, write-only mark and seal from the provider but type and width from the packet. Key
 * flags are settled last, once all fields are known. One bad field throws, so no partial list is
 * returned.
 */
#include "data/provider_fields.h"

#include "common/ascii_text.h"
#include "data/sql_text.h"

namespace pedidos {
namespace {

// The text of an origin as it may be quoted in a message: control bytes as
// \xNN, at most 100 bytes of it.
std::string Shown(std::string_view text) {
  constexpr std::size_t kShown = 100;
  // Cut before escaping, so the limit counts bytes of the input and no escape is split; "..."
  // appears from 101 bytes on.
  return "\"" + packet::PrintableMessage(text.substr(0, kShown)) +
         (text.size() > kShown ? "..." : "") + "\"";
}

}  // namespace

const ProviderField* ProviderSchema::Find(std::string_view name) const {
  // The first match wins. The pointer leads into `fields` and holds only while that vector is
  // unchanged.
  for (const ProviderField& field : fields) {
    if (EqualsIgnoreAsciiCase(field.name, name)) return &field;
  }
  return nullptr;
}

std::vector<ResolveField> ResolvePacketFields(const ProviderSchema& schema,
                                              const DataPacket& packet, std::string_view what) {
  std::vector<ResolveField> fields;
  fields.reserve(packet.fields.size());
  std::vector<const ProviderField*> own;
  own.reserve(packet.fields.size());
  bool any_key = false;
  for (const PacketField& field : packet.fields) {
    const ProviderField* provider_field = schema.Find(field.name);
    if (provider_field == nullptr) {
      throw EDataPacketError(std::string(what) + " has field " + Shown(field.name) +
                             ", which the provider does not have");
    }
    // A packet may leave the origin out; the provider's is used either way.
    if (!field.origin.empty()) {
      const std::optional<QualifiedName> origin = NormalQualifiedName(field.origin);
      const QualifiedName expected{provider_field->origin_table, provider_field->origin_column};
      if (!origin || *origin != expected) {
        throw EDataPacketError(std::string(what) + ": field " + provider_field->name +
                               " names the origin " + Shown(field.origin) +
                               ", which is not its origin " + expected.table + "." +
                               expected.column);
      }
    }
    ResolveField resolve;
    resolve.column = provider_field->origin_column;
    resolve.type = field.type;
    resolve.width = IsTextFieldType(field.type) || field.type == FieldType::kBytes ||
                            field.type == FieldType::kVarBytes
                        ? field.width
                        : 0;
    // A field read from another table (a join) is no column of the table
    // changes go to.
    const bool in_table = !schema.table.empty() && provider_field->origin_table == schema.table;
    // A flag survives only when both sides set it: 6 from the packet and 3 from the provider leave
    // 2.
    resolve.provider_flags = in_table ? field.provider_flags & provider_field->provider_flags : 0;
    resolve.server_calc = field.server_calc;
    resolve.read_only = field.read_only;
    resolve.hidden = field.hidden;
    resolve.write_only = provider_field->write_only;
    resolve.seal = provider_field->seal;
    any_key = any_key || (resolve.provider_flags & kProviderFlagKey) != 0;
    fields.push_back(std::move(resolve));
    own.push_back(provider_field);
  }
  if (!any_key) {
    // `own` runs parallel to `fields`, so index i is the same field in both. The key flag is set
    // here even where the masking above removed it, but not for a joined table's field. A packet
    // that carries no key field still ends up without a key.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (own[i]->key && own[i]->origin_table == schema.table) {
        fields[i].provider_flags |= kProviderFlagKey;
      }
    }
  }
  return fields;
}

PacketField PacketFieldFromDef(const FieldDef& field) {
  PacketField result;
  result.name = field.name;
  result.type = field.type;
  result.required = field.required;
  // Precision 15 and size 2 become width 15 and decimals 2.
  if (field.type == FieldType::kFMTBcd || field.type == FieldType::kBCD) {
    result.width = field.precision;
    result.decimals = field.size;
  } else if (TypeKeepsWidth(field.type)) {
    result.width = field.size;
  }
  return result;
}

}  // namespace pedidos
