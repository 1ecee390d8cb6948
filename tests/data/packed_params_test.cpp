// Packed parameter lists: what the service writes, and what it makes of the
// lists clients send, well-formed or not.
#include "data/internal/packed_params.h"

#include <gtest/gtest.h>

#include "data/db_error.h"

namespace pedidos {
namespace {

// One packed parameter as a client sends it: an array read by position, in the order name, value,
// data type, param type, size, precision, scale. Callers pass fewer than seven values to test a
// parameter that stops early.
OleVariant Element(std::vector<OleVariant> values) {
  return OleVariant::VariantArray(std::move(values));
}
OleVariant Str(std::u16string text) { return OleVariant::WideString(std::move(text)); }
OleVariant Int(std::int32_t value) { return OleVariant::Integer(value); }

// bound is set apart from the value because it is a state of its own: a parameter can hold Null
// and be unbound, which is what the unpacker gives when a client sent no value. What SqlParam has
// besides these five members keeps its default.
SqlParam Param(std::string name, FieldType type, ParamType kind, DbValue value, bool bound = true) {
  SqlParam param;
  param.name = std::move(name);
  param.data_type = type;
  param.param_type = kind;
  param.value = std::move(value);
  param.bound = bound;
  return param;
}

// One input, one unbound output and one input/output parameter. The kind argument only filters:
// the parameters that pass keep their order, and the unbound one still takes its place, with Null
// as its value.
TEST(PackedParamsTest, PackWritesAllSevenValuesOfTheChosenKinds) {
  const std::vector<SqlParam> params = {
      Param("PDESCRICAO", FieldType::kString, ParamType::kInput, DbValue::Text("Caf\xe9%")),
      Param("POUT", FieldType::kInteger, ParamType::kOutput, DbValue::Null(), false),
      Param("PVALOR", FieldType::kFMTBcd, ParamType::kInputOutput, DbValue::Decimal(1250, 2)),
  };
  // Text goes out as UTF-16, so the WIN1252 byte E9 becomes U+00E9. The decimal goes out as
  // currency, which counts ten-thousandths: 1250 with 2 decimals is 12.50, hence 125000.
  EXPECT_EQ(
      PackParams(params, kAllParamKinds),
      OleVariant::VariantArray(
          {Element(
               {Str(u"PDESCRICAO"), Str(u"Caf\u00e9%"), Int(1), Int(1), Int(0), Int(0), Int(0)}),
           Element({Str(u"POUT"), OleVariant::Null(), Int(3), Int(2), Int(0), Int(0), Int(0)}),
           Element({Str(u"PVALOR"), OleVariant::CurrencyFromScaled(125000), Int(37), Int(3), Int(0),
                    Int(0), Int(0)})}));
  EXPECT_EQ(PackParams(params, kReturnedParamKinds).ArrayData().Size(), 2u);
  // When the filter lets nothing through, or there was nothing to pack, the answer is Null and not
  // an array of zero elements.
  EXPECT_TRUE(PackParams(params, KindBit(ParamType::kResult)).IsNull());
  EXPECT_TRUE(PackParams({}, kAllParamKinds).IsNull());
}

// The values are picked where the variant form could lose something: a byte above ASCII, a
// negative number, an integer beyond 32 bits, a time within a day, a fraction with no exact binary
// form and an unbound Null.
TEST(PackedParamsTest, ValuesSurviveARoundTrip) {
  // The timestamp's time is 13 * 3600 + 5 = 46805 seconds, that is 13:00:05, brought to the units
  // of TimeValue by kPerSecond.
  const std::vector<SqlParam> params = {
      Param("T", FieldType::kString, ParamType::kInput, DbValue::Text("\xc1lcool")),
      Param("I", FieldType::kInteger, ParamType::kInput, DbValue::Integer(-7)),
      Param("L", FieldType::kLargeint, ParamType::kInput, DbValue::Integer(1LL << 40)),
      Param("D", FieldType::kDate, ParamType::kInput, DbValue::Date({2026, 12, 1})),
      Param("S", FieldType::kDateTime, ParamType::kInput,
            DbValue::Timestamp({{1900, 3, 1}, {(13 * 3600 + 5) * TimeValue::kPerSecond}})),
      Param("B", FieldType::kBoolean, ParamType::kInput, DbValue::Boolean(true)),
      Param("F", FieldType::kFloat, ParamType::kInput, DbValue::Float(0.1)),
      Param("N", FieldType::kString, ParamType::kInput, DbValue::Null(), false),
  };
  const std::vector<SqlParam> back = UnpackParams(PackParams(params, kAllParamKinds));
  EXPECT_TRUE(SameParams(back, params));
}

// A missing data type is taken from the value (text gives kString, an integer kInteger) and stays
// kUnknown when there is no value either. A Null sent outright, as for D, leaves the parameter
// unbound just as a missing value does.
TEST(PackedParamsTest, ClientListsWithoutTheOptionalValues) {
  // E has an AnsiString name and a value boxed in another variant. Day 0 of a variant date is
  // 1899-12-30, so 1.5 is noon of 1899-12-31; data type 9 makes it a plain date and the half day
  // is dropped.
  const std::vector<SqlParam> unpacked = UnpackParams(OleVariant::VariantArray(
      {Element({Str(u"A"), Str(u"x")}), Element({Str(u"B"), Int(4)}), Element({Str(u"C")}),
       Element({Str(u"D"), OleVariant::Null(), Int(3)}),
       Element({OleVariant::AnsiString("E"), OleVariant::Boxed(OleVariant::Date(1.5)), Int(9)})}));
  ASSERT_EQ(unpacked.size(), 5u);
  EXPECT_TRUE(SameParams(
      unpacked,
      {Param("A", FieldType::kString, ParamType::kUnknown, DbValue::Text("x")),
       Param("B", FieldType::kInteger, ParamType::kUnknown, DbValue::Integer(4)),
       Param("C", FieldType::kUnknown, ParamType::kUnknown, DbValue::Null(), false),
       Param("D", FieldType::kInteger, ParamType::kUnknown, DbValue::Null(), false),
       Param("E", FieldType::kDate, ParamType::kUnknown, DbValue::Date({1899, 12, 31}))}));
}

// The boxed Null shows that the unpacker looks into a box before it decides that there are no
// parameters.
TEST(PackedParamsTest, NoParametersOnlyForEmptyNullAndAListWithoutElements) {
  for (const OleVariant& none : {OleVariant(), OleVariant::Null(), OleVariant::VariantArray({}),
                                 OleVariant::Boxed(OleVariant::Null())}) {
    EXPECT_TRUE(UnpackParams(none).empty());
  }
}

// A list a client got wrong is refused, saying what was expected and what is
// wrong, never taken for no parameters (which would answer an empty table).
TEST(PackedParamsTest, MalformedListsFailSayingWhatIsWrong) {
  // Put first in the cases about a second parameter, so that "parameter 2" in the message shows
  // that positions count from 1 and that a valid start does not let the list pass.
  const OleVariant good = Element({Str(u"P"), Int(1)});
  const std::string expected =
      "Params must be Null or a list of parameters, each [name, value, data type, param type]: ";
  // Codes are tried just outside their range: 42 and -1 for data types, 5 for param types. A whole
  // number must come as an integer variant that fits, so the text "3", the Double 1 and 1 << 40
  // are each refused.
  const struct {
    OleVariant params;
    std::string reason;
  } cases[] = {
      {Int(3), "it is not a list"},
      {Str(u"P"), "it is not a list"},
      {Str(u"<V xsi:type=\"xsd:string\">P</V>"), "it is not a list"},
      {OleVariant::ByteArray({1, 2, 3}), "it is not a list"},
      {OleVariant::Array(kVarInteger, {{0, 1}}), "it is not a list"},
      // One parameter without the list around it: the natural slip.
      {OleVariant::VariantArray({Str(u"PDESCRICAO"), Str(u"%"), Int(1), Int(1)}),
       "parameter 1 is not a list"},
      {OleVariant::VariantArray({good, Int(1)}), "parameter 2 is not a list"},
      {OleVariant::VariantArray({good, Element({})}), "parameter 2 is empty"},
      {OleVariant::VariantArray({good, Element({Int(1), Int(1)})}),
       "the name of parameter 2 is not text"},
      {OleVariant::VariantArray({good, Element({OleVariant::Null(), Int(1)})}),
       "the name of parameter 2 is not text"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Int(42)})}),
       "the data type of parameter 2 is not a code from 0 to 41"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Int(-1)})}),
       "the data type of parameter 2 is not a code from 0 to 41"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Int(3), Int(5)})}),
       "the param type of parameter 2 is not a code from 0 to 4"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Str(u"3")})}),
       "the data type of parameter 2 is not a whole number"},
      {OleVariant::VariantArray(
           {good, Element({Str(u"Q"), Int(1), Int(3), OleVariant::Double(1)})}),
       "the param type of parameter 2 is not a whole number"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Int(3), Int(1), Str(u"x")})}),
       "the size of parameter 2 is not a whole number"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Int(3), Int(1), Int(0),
                                                OleVariant::Int64(1LL << 40)})}),
       "the precision of parameter 2 is not a whole number"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), Int(1), Int(3), Int(1), Int(0), Int(0),
                                                OleVariant::Double(0.5)})}),
       "the scale of parameter 2 is not a whole number"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), OleVariant::VariantArray({})})}),
       "the value of parameter 2 is of no kind a parameter can hold"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), OleVariant::Double(1.0 / 0.0)})}),
       "the value of parameter 2 is of no kind a parameter can hold"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), OleVariant::Date(1e12)})}),
       "the value of parameter 2 is of no kind a parameter can hold"},
      {OleVariant::VariantArray({good, Element({Str(u"Q"), OleVariant::UInt64(~0ULL)})}),
       "the value of parameter 2 is of no kind a parameter can hold"},
  };
  for (const auto& c : cases) {
    try {
      (void)UnpackParams(c.params);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.what(), expected + c.reason);
    }
  }
  // The good element passes by itself, so the failures above come from what stood beside it.
  EXPECT_EQ(UnpackParams(OleVariant::VariantArray({good})).size(), 1u);
}

TEST(PackedParamsTest, SameParamsComparesEveryAspect) {
  const SqlParam base = Param("P", FieldType::kString, ParamType::kInput, DbValue::Text("%"));
  // Each copy differs from base in a single aspect, so a comparison that overlooked it would fail
  // at that index. Number 4 holds Null while still bound, and number 5 keeps its text and only
  // loses bound.
  std::vector<SqlParam> variants(6, base);
  // Letter case counts here: p is not P.
  variants[0].name = "p";
  variants[1].param_type = ParamType::kOutput;
  variants[2].data_type = FieldType::kFixedChar;
  variants[3].value = DbValue::Text("%%");
  variants[4].value = DbValue::Null();
  variants[5].bound = false;
  EXPECT_TRUE(SameParams({base}, {base}));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_FALSE(SameParams({base}, {variants[i]})) << i;
  }
  // A list that merely begins with the other one is not the same; the lengths must agree as well.
  EXPECT_FALSE(SameParams({base}, {base, base}));
}

}  // namespace
}  // namespace pedidos
