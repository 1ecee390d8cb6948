// The packet field of a query's field definition.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "data/provider_fields.h"
#include "data/sql_query.h"
#include "support/packet_fixtures.h"

namespace pedidos {
namespace {

using testing::Field;

// The two numbers of a field definition change their meaning with the type. For text the first is
// the width, so 100 stays 100. For kFMTBcd the first is the decimals and the second the width, so
// 2 and 15 come out as width 15 with 2 decimals.
TEST(FieldMetadataTest, FromTheQueriesFieldDefinitions) {
  const std::pair<FieldDef, PacketField> cases[] = {
      {FieldDef{"PRO_CODIGO", FieldType::kInteger, 0, 0, true},
       Field("PRO_CODIGO", FieldType::kInteger, 0, 0, true)},
      {FieldDef{"PRO_DESCRICAO", FieldType::kString, 100, 0, false},
       Field("PRO_DESCRICAO", FieldType::kString, 100)},
      {FieldDef{"PRO_VALOR", FieldType::kFMTBcd, 2, 15, false},
       Field("PRO_VALOR", FieldType::kFMTBcd, 15, 2)},
      {FieldDef{"PED_DATA", FieldType::kDate, 0, 0, false}, Field("PED_DATA", FieldType::kDate)},
      {FieldDef{"PED_STATUS", FieldType::kFixedChar, 1, 0, false},
       Field("PED_STATUS", FieldType::kFixedChar, 1)},
  };
  for (const auto& [def, field] : cases) EXPECT_EQ(PacketFieldFromDef(def), field) << def.name;
}

}  // namespace
}  // namespace pedidos
