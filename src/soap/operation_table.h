// OperationTable: builds an interface's operation table from the C++ methods
// that serve it, so that the compiler checks every operation against its
// declaration.
//
// Each operation is added with the method (a pointer to a member function of
// the interface, or a function taking the interface first) and one named
// parameter per C++ parameter, in order:
//
//   OperationTable<Ifuncoes> table;
//   table.Add("AlterarStatusPedido", &Ifuncoes::AlterarStatusPedido,
//             Value("CodigoPedido"), Value("Status"));
//
// The SoapType of every parameter and of the result comes from the C++ type
// (SoapTypeOf); the name and the mode from the named parameter. A call that
// gives another number of parameters than the method takes, a C++ type the
// SOAP layer cannot carry, a var or out parameter the method does not take by
// non-const reference, or an input it does, fails to compile. The table holds
// plain OperationInfo records, which the dispatcher and the service
// description read as before; each invoker casts the interface pointer it is
// given to Interface, the interface whose type information the table belongs
// to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "soap/invoke_registry.h"

namespace pedidos {

// The argument of the UDDI inquiry operations: a structure the service never
// decodes. Its slot holds std::monostate.
struct SoapStructure {};

// The SoapType that carries C++ type T; undefined for a type none carries.
template <class T>
struct SoapTypeOf;
template <>
struct SoapTypeOf<std::string> : std::integral_constant<SoapType, SoapType::kString> {};
template <>
struct SoapTypeOf<std::u16string> : std::integral_constant<SoapType, SoapType::kWideString> {};
template <>
struct SoapTypeOf<std::int32_t> : std::integral_constant<SoapType, SoapType::kInteger> {};
template <>
struct SoapTypeOf<bool> : std::integral_constant<SoapType, SoapType::kBoolean> {};
template <>
struct SoapTypeOf<OleVariant> : std::integral_constant<SoapType, SoapType::kOleVariant> {};
template <>
struct SoapTypeOf<TWideStringDynArray>
    : std::integral_constant<SoapType, SoapType::kWideStringDynArray> {};
template <>
struct SoapTypeOf<SoapStructure> : std::integral_constant<SoapType, SoapType::kStructure> {};

// A C++ type that some SoapType carries (cv and references removed).
template <class T>
concept SoapCarried = requires {
  SoapTypeOf<std::remove_cvref_t<T>>::value;
};

// A parameter's name and its mode, which the C++ parameter type must match.
template <ParamMode Mode>
struct NamedParam {
  const char* name;
};

[[nodiscard]] constexpr NamedParam<ParamMode::kValue> Value(const char* name) { return {name}; }
[[nodiscard]] constexpr NamedParam<ParamMode::kConst> Const(const char* name) { return {name}; }
[[nodiscard]] constexpr NamedParam<ParamMode::kVar> Var(const char* name) { return {name}; }
[[nodiscard]] constexpr NamedParam<ParamMode::kOut> Out(const char* name) { return {name}; }

namespace operation_table_detail {

// True when C++ parameter type Arg can be declared with `Param`: a carried
// type, taken by non-const reference exactly when the mode sends it back.
template <class Arg, class Param>
inline constexpr bool kMatches = false;
template <class Arg, ParamMode Mode>
inline constexpr bool kMatches<Arg, NamedParam<Mode>> =
    SoapCarried<Arg> &&
    ((Mode == ParamMode::kVar || Mode == ParamMode::kOut) ==
     (std::is_lvalue_reference_v<Arg> && !std::is_const_v<std::remove_reference_t<Arg>>));

template <class Result>
inline constexpr bool kResultCarried = std::is_void_v<Result> || SoapCarried<Result>;

template <class... Args>
struct ArgList {};

template <class... Args, class... Params>
constexpr bool ParamsMatch(ArgList<Args...>, Params...) {
  if constexpr (sizeof...(Args) != sizeof...(Params)) {
    return false;
  } else {
    return (kMatches<Args, Params> && ...);
  }
}

// True when a method with that result and those parameters can be declared
// with `Params`.
template <class Result, class Arguments, class... Params>
inline constexpr bool kRegistrable =
    ParamsMatch(Arguments{}, Params{}...) && kResultCarried<Result>;

// T, for the Add overloads whose method can be declared with `Params` only.
template <class T, class Result, class Arguments, class... Params>
using IfRegistrable = std::enable_if_t<kRegistrable<Result, Arguments, Params...>, T>;

// The C++ value a slot holds for parameter type Arg.
template <class Arg>
decltype(auto) SlotValue(CallSlot& slot) {
  using T = std::remove_cvref_t<Arg>;
  if constexpr (std::is_same_v<T, SoapStructure>) {
    return SoapStructure{};
  } else {
    return std::get<T>(slot);
  }
}

template <class Result>
void StoreResult(CallSlot& slot, Result&& result) {
  if constexpr (!std::is_same_v<std::remove_cvref_t<Result>, SoapStructure>) {
    slot = std::forward<Result>(result);
  }
}

// Calls `call` with the slots' values and stores what it returns.
template <class Result, class... Args, class Call, std::size_t... I>
void InvokeWith(const Call& call, std::vector<CallSlot>& slots, CallSlot& result,
                std::index_sequence<I...>) {
  if constexpr (std::is_void_v<Result>) {
    call(SlotValue<Args>(slots[I])...);
  } else {
    StoreResult(result, call(SlotValue<Args>(slots[I])...));
  }
}

template <class Result>
std::optional<SoapType> ResultType() {
  if constexpr (std::is_void_v<Result>) {
    return std::nullopt;
  } else {
    return SoapTypeOf<std::remove_cvref_t<Result>>::value;
  }
}

template <class Arg, ParamMode Mode>
ParamInfo ParamOf(NamedParam<Mode> param) {
  return ParamInfo{param.name, SoapTypeOf<std::remove_cvref_t<Arg>>::value, Mode};
}

}  // namespace operation_table_detail

template <class Interface>
class OperationTable {
 public:
  // Adds an operation served by `method` of Interface.
  template <class Result, class... Args, class... Params>
  auto Add(std::string name, Result (Interface::*method)(Args...), Params... params)
      -> operation_table_detail::IfRegistrable<
          OperationTable&, Result, operation_table_detail::ArgList<Args...>, Params...> {
    return AddCall<Result, Args...>(
        std::move(name),
        [method](void* intf, std::vector<CallSlot>& slots, CallSlot& result) {
          Interface& object = *static_cast<Interface*>(intf);
          const auto call = [&](Args... args) -> Result {
            return (object.*method)(std::forward<Args>(args)...);
          };
          operation_table_detail::InvokeWith<Result, Args...>(call, slots, result,
                                                              std::index_sequence_for<Args...>{});
        },
        params...);
  }

  // Adds an operation served by `adapter`, which reaches Interface's methods
  // in a way of its own (another result type, a failure of its own).
  template <class Result, class... Args, class... Params>
  auto Add(std::string name, Result (*adapter)(Interface&, Args...), Params... params)
      -> operation_table_detail::IfRegistrable<
          OperationTable&, Result, operation_table_detail::ArgList<Args...>, Params...> {
    return AddCall<Result, Args...>(
        std::move(name),
        [adapter](void* intf, std::vector<CallSlot>& slots, CallSlot& result) {
          Interface& object = *static_cast<Interface*>(intf);
          const auto call = [&](Args... args) -> Result {
            return adapter(object, std::forward<Args>(args)...);
          };
          operation_table_detail::InvokeWith<Result, Args...>(call, slots, result,
                                                              std::index_sequence_for<Args...>{});
        },
        params...);
  }

  // The operations in the order added.
  [[nodiscard]] std::vector<OperationInfo> Take() && { return std::move(operations_); }

 private:
  template <class Result, class... Args, class... Params>
  OperationTable& AddCall(std::string name, OperationInvoker invoke, Params... params) {
    operations_.push_back(OperationInfo{std::move(name),
                                        {operation_table_detail::ParamOf<Args>(params)...},
                                        operation_table_detail::ResultType<Result>(),
                                        std::move(invoke)});
    return *this;
  }

  std::vector<OperationInfo> operations_;
};

}  // namespace pedidos
