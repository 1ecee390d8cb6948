/*
 * Checks that an OperationTable derives each operation's SOAP description from the C++ signature
 * it is given, and that the stored invoke passes slots to the right parameters. The static_asserts
 * cover registration at compile time, so a wrong acceptance or refusal stops the build. The
 * run-time test then registers two methods and a free function, takes the finished list out of the
 * table and calls each entry with a vector of slots. Outputs are written back into that vector,
 * and the result goes to a separate slot.
 */
#include "soap/operation_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/funcoes_intf.h"
#include "contract/wsdl_publish_intf.h"

namespace pedidos {
namespace {

// An interface with one method of each shape the tables meet.
class IProbe {
 public:
  virtual ~IProbe() = default;
  virtual OleVariant Mixed(const std::u16string& name, std::int32_t count, std::int32_t& out,
                           OleVariant& in_out) = 0;
  virtual void NoResult(const std::string& text, bool& flag) = 0;
  virtual double NotCarriedResult() = 0;
  virtual bool NotCarriedParam(double value) = 0;
  virtual bool ByValue(std::string text) = 0;
};

// Whether OperationTable<Interface>::Add accepts (method, params...): a
// registration it refuses does not compile.
template <class Interface, class Method, class... Params>
constexpr bool kCanAdd = requires(OperationTable<Interface>& table, Method method,
                                  Params... params) {
  // This call is only tested for validity and does not run. Add has to refuse through its
  // declaration or constraints, since an error inside its body would not make this false.
  table.Add(std::string(), method, params...);
};

using ValueParam = NamedParam<ParamMode::kValue>;
using ConstParam = NamedParam<ParamMode::kConst>;
using VarParam = NamedParam<ParamMode::kVar>;
using OutParam = NamedParam<ParamMode::kOut>;
using MixedMethod = decltype(&IProbe::Mixed);

// The right registrations.
static_assert(kCanAdd<IProbe, MixedMethod, ConstParam, ValueParam, OutParam, VarParam>);
// The mode need only fit how the parameter is passed: kValue and kConst both suit a by-value or
// const reference parameter, kVar and kOut both suit a non-const reference.
static_assert(kCanAdd<IProbe, MixedMethod, ValueParam, ConstParam, VarParam, OutParam>);
static_assert(kCanAdd<IProbe, decltype(&IProbe::NoResult), ValueParam, VarParam>);
static_assert(kCanAdd<IProbe, decltype(&IProbe::ByValue), ValueParam>);
static_assert(kCanAdd<Ifuncoes, decltype(&Ifuncoes::MontaPedidos)>);
// A parameter too few or too many.
static_assert(!kCanAdd<IProbe, MixedMethod, ConstParam, ValueParam, OutParam>);
static_assert(!kCanAdd<IProbe, MixedMethod, ConstParam, ValueParam, OutParam, VarParam, VarParam>);
static_assert(!kCanAdd<Ifuncoes, decltype(&Ifuncoes::MontaPedidos), ValueParam>);
// A mode the C++ parameter does not have: an output the method takes by value
// or const reference, an input it takes by non-const reference.
static_assert(!kCanAdd<IProbe, MixedMethod, VarParam, ValueParam, OutParam, VarParam>);
static_assert(!kCanAdd<IProbe, MixedMethod, ConstParam, OutParam, OutParam, VarParam>);
static_assert(!kCanAdd<IProbe, MixedMethod, ConstParam, ValueParam, ValueParam, VarParam>);
static_assert(!kCanAdd<IProbe, decltype(&IProbe::ByValue), VarParam>);
// A C++ type no SoapType carries.
static_assert(!kCanAdd<IProbe, decltype(&IProbe::NotCarriedResult)>);
// A bool result is accepted, as ByValue shows above, so the refusal comes from the double
// parameter.
static_assert(!kCanAdd<IProbe, decltype(&IProbe::NotCarriedParam), ValueParam>);
// A method of another interface.
static_assert(!kCanAdd<Ifuncoes, decltype(&IWSDLPublish::GetPortTypeList)>);
// A name in place of a named parameter.
static_assert(!kCanAdd<IProbe, decltype(&IProbe::ByValue), const char*>);

// Mixed and NoResult compute their outputs from their inputs, so a slot bound to the wrong
// parameter changes what the test reads.
class Probe final : public IProbe {
 public:
  OleVariant Mixed(const std::u16string& name, std::int32_t count, std::int32_t& out,
                   OleVariant& in_out) override {
    out = count * 2;
    // Reads in_out before overwriting it, so the caller's value has to arrive as well as the new
    // one return.
    in_out = OleVariant::WideString(name + u"/" + in_out.AsWideString());
    return OleVariant::Integer(count + 1);
  }
  void NoResult(const std::string& text, bool& flag) override { flag = text == "yes"; }
  double NotCarriedResult() override { return 0; }
  bool NotCarriedParam(double) override { return false; }
  bool ByValue(std::string text) override { return text.empty(); }
};

// A free function registers like a method: the interface comes first and gets no named parameter.
std::string Twice(IProbe&, const std::string& text) { return text + text; }

TEST(OperationTable, TypesComeFromTheMethodAndSlotsReachTheirParameters) {
  OperationTable<IProbe> table;
  table.Add("Mixed", &IProbe::Mixed, Const("Name"), Value("Count"), Out("Doubled"), Var("Both"));
  table.Add("NoResult", &IProbe::NoResult, Value("Text"), Var("Flag"));
  table.Add("Twice", &Twice, Value("Text"));
  const std::vector<OperationInfo> operations = std::move(table).Take();
  // A wrong count ends the test here, before the entries are indexed below.
  ASSERT_EQ(operations.size(), 3u);

  const OperationInfo& mixed = operations[0];
  EXPECT_EQ(mixed.name, "Mixed");
  ASSERT_EQ(mixed.params.size(), 4u);
  const ParamInfo expected[] = {{"Name", SoapType::kWideString, ParamMode::kConst},
                                {"Count", SoapType::kInteger, ParamMode::kValue},
                                {"Doubled", SoapType::kInteger, ParamMode::kOut},
                                {"Both", SoapType::kOleVariant, ParamMode::kVar}};
  for (std::size_t i = 0; i < mixed.params.size(); ++i) {
    EXPECT_EQ(mixed.params[i].name, expected[i].name) << i;
    EXPECT_EQ(mixed.params[i].type, expected[i].type) << i;
    EXPECT_EQ(mixed.params[i].mode, expected[i].mode) << i;
  }
  EXPECT_EQ(mixed.result, SoapType::kOleVariant);
  EXPECT_EQ(operations[1].result, std::nullopt);
  EXPECT_EQ(operations[2].result, SoapType::kString);

  Probe probe;
  IProbe& intf = probe;
  // One slot for each parameter, in declaration order. With a count of 5 the result is 6, the
  // third slot goes from 0 to 10 and the fourth from "b" to "a/b". std::get throws if a slot holds
  // another type.
  std::vector<CallSlot> slots = {std::u16string(u"a"), std::int32_t{5}, std::int32_t{0},
                                 OleVariant::WideString(u"b")};
  CallSlot result;
  mixed.invoke(&intf, slots, result);
  EXPECT_EQ(std::get<OleVariant>(result), OleVariant::Integer(6));
  EXPECT_EQ(std::get<std::int32_t>(slots[2]), 10);
  EXPECT_EQ(std::get<OleVariant>(slots[3]), OleVariant::WideString(u"a/b"));

  slots = {std::string("yes"), false};
  // The slot still holds Mixed's result; once cleared, it can show that a void method stores
  // nothing there.
  result = std::monostate();
  operations[1].invoke(&intf, slots, result);
  EXPECT_TRUE(std::get<bool>(slots[1]));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result));

  slots = {std::string("ab")};
  operations[2].invoke(&intf, slots, result);
  EXPECT_EQ(std::get<std::string>(result), "abab");
}

}  // namespace
}  // namespace pedidos
