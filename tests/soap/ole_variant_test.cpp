/*
 * Pins down how an OleVariant reports its type, gives up its value, indexes arrays and copies
 * itself. Values built by the factory functions are read back through accessors, which throw
 * EVariantError when the stored type does not match. Array contents are reached through ArrayData,
 * or MutableArrayData for writing. Each test builds its own values, so the tests do not depend on
 * their order.
 */
#include "contract/ole_variant.h"

#include <gtest/gtest.h>

namespace pedidos {
namespace {

TEST(OleVariant, TypeCodes) {
  // An array's code is 8192 plus its element code: 8204 is 8192 + 12 for variants, 8209 is 8192 +
  // 17 for bytes.
  const std::pair<OleVariant, VarType> cases[] = {
      {OleVariant(), 0},
      {OleVariant::Null(), 1},
      {OleVariant::Smallint(1), 2},
      {OleVariant::Integer(1), 3},
      {OleVariant::Single(1), 4},
      {OleVariant::Double(1), 5},
      {OleVariant::Currency(1), 6},
      {OleVariant::Date(1), 7},
      {OleVariant::WideString(u"a"), 8},
      {OleVariant::Boolean(true), 11},
      {OleVariant::Boxed(OleVariant::Integer(1)), 12},
      {OleVariant::ShortInt(1), 16},
      {OleVariant::Byte(1), 17},
      {OleVariant::Word(1), 18},
      {OleVariant::LongWord(1), 19},
      {OleVariant::Int64(1), 20},
      {OleVariant::UInt64(1), 21},
      {OleVariant::AnsiString("a"), 256},
      {OleVariant::VariantArray({OleVariant::Integer(1)}), 8204},
      {OleVariant::ByteArray({1, 2}), 8209},
      {OleVariant::Array(kVarOleStr, {{0, 1}}), 8200},
  };
  for (const auto& [value, code] : cases) {
    EXPECT_EQ(value.Type(), code);
    // The list of integer codes holds exactly the variants AsInt64 reads.
    bool reads_as_integer = true;
    try {
      static_cast<void>(value.AsInt64());
    } catch (const EVariantError&) {
      reads_as_integer = false;
    }
    EXPECT_EQ(IsIntegerVarType(code), reads_as_integer) << code;
  }
  // The element code alone counts as an integer; with the array flag set it must not.
  EXPECT_FALSE(IsIntegerVarType(kVarArray | kVarInteger));
}

TEST(OleVariant, ScalarAccessAndMismatch) {
  EXPECT_EQ(OleVariant::Smallint(-2).AsInt64(), -2);
  EXPECT_EQ(OleVariant::LongWord(4000000000u).AsInt64(), 4000000000LL);
  EXPECT_EQ(OleVariant::UInt64(~0ull).AsUInt64(), ~0ull);
  // Currency is scaled by 10000: -1.23456 becomes -12345.6, rounded to -12346, and 15000 reads
  // back as 1.5.
  EXPECT_EQ(OleVariant::Currency(-1.23456).CurrencyScaled(), -12346);
  EXPECT_DOUBLE_EQ(OleVariant::CurrencyFromScaled(15000).AsDouble(), 1.5);
  EXPECT_EQ(OleVariant::Boxed(OleVariant::WideString(u"x")).BoxedValue().AsWideString(), u"x");
  // Text is not parsed as a number, even when it is all digits.
  EXPECT_THROW((void)OleVariant::WideString(u"1").AsInt64(), EVariantError);
  EXPECT_THROW((void)OleVariant::Integer(1).AsWideString(), EVariantError);
  EXPECT_THROW((void)OleVariant::Null().ArrayData(), EVariantError);
}

TEST(OleVariant, ArraysWithBoundsAndDimensions) {
  // Each pair is a lower bound and a length, so the indexes run over -1..0 and 5..7. The last one
  // varies fastest: {0, 5} gives (0 + 1) * 3 + (5 - 5) = 3.
  OleVariant matrix = OleVariant::Array(kVarVariant, {{-1, 2}, {5, 3}});
  EXPECT_EQ(matrix.ArrayData().Size(), 6u);
  EXPECT_EQ(matrix.ArrayData().FlatIndex({-1, 5}), 0u);
  EXPECT_EQ(matrix.ArrayData().FlatIndex({-1, 7}), 2u);
  EXPECT_EQ(matrix.ArrayData().FlatIndex({0, 5}), 3u);
  EXPECT_THROW((void)matrix.ArrayData().FlatIndex({1, 5}), EVariantError);
  EXPECT_THROW((void)matrix.ArrayData().FlatIndex({0}), EVariantError);
  matrix.MutableArrayData().Set(4, OleVariant::WideString(u"x"));
  EXPECT_EQ(matrix.ArrayData().At(4), OleVariant::WideString(u"x"));
  EXPECT_TRUE(matrix.ArrayData().At(0).IsEmpty());
  EXPECT_FALSE(matrix.IsByteArray());

  const OleVariant typed = OleVariant::Array(kVarInteger, {{0, 2}});
  // Elements of an integer array start as zero, while those of a variant array start empty.
  EXPECT_EQ(typed.ElementAt(1), OleVariant::Integer(0));

  const OleVariant bytes = OleVariant::ByteArray({9, 8, 7});
  EXPECT_TRUE(bytes.IsByteArray());
  EXPECT_EQ(bytes.ElementAt(2), OleVariant::Byte(7));
  EXPECT_THROW((void)bytes.ElementAt(3), EVariantError);
  EXPECT_FALSE(OleVariant::Array(kVarByte, {{0, 2}, {0, 2}}).IsByteArray());
}

TEST(OleVariant, CopiesAreDeep) {
  OleVariant original =
      OleVariant::VariantArray({OleVariant::VariantArray({OleVariant::Integer(1)})});
  OleVariant copy = original;
  // If the two shared their elements, this write would show in original.
  copy.MutableArrayData().Set(0, OleVariant::Null());
  EXPECT_EQ(original.ElementAt(0), OleVariant::VariantArray({OleVariant::Integer(1)}));
  EXPECT_NE(original, copy);
  copy = original;
  EXPECT_EQ(copy, original);
}

}  // namespace
}  // namespace pedidos
