// The pieces a web module is built from: path masks, action items, components
// that take requests by method and path, and the module base class that the
// module pool creates and hands requests to.
//
// A web module is created once per module set and reused for successive
// requests, one request at a time; its routes are fixed after construction.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/isapi_request.h"
#include "host/isapi_response.h"

namespace pedidos {

// Whether `path` matches `mask` as a whole: "*" matches any run of characters,
// "?" any one character, "[...]" any one character of the set (ranges "a-z";
// a leading "!" negates); every other character matches itself, ASCII case
// ignored. An unterminated "[" matches nothing.
[[nodiscard]] bool MatchesMask(std::string_view path, std::string_view mask) noexcept;

// A route of type mtAny accepts every method; any other type only its own.
[[nodiscard]] inline bool MethodTypeAccepts(TMethodType route, TMethodType request) noexcept {
  return route == TMethodType::mtAny || route == request;
}

// A component's path mask: backslashes as slashes, a slash in front when the
// text does not begin with one ("soap*" becomes "/soap*").
[[nodiscard]] std::string ComponentMask(std::string_view path_info);

class TWebActionItem;

// Handler of an action: sender, request, response and the handled flag
// (preset to true).
using TWebActionEvent = std::function<void(const TWebActionItem& sender, TISAPIRequest& request,
                                           TISAPIResponse& response, bool& handled)>;

// One entry of a module's action list. Fixed after construction.
class TWebActionItem {
 public:
  TWebActionItem(std::string name, bool is_default, bool enabled, TMethodType method_type,
                 std::string path_info, TWebActionEvent on_action)
      : name_(std::move(name)),
        default_(is_default),
        enabled_(enabled),
        method_type_(method_type),
        path_info_(std::move(path_info)),
        on_action_(std::move(on_action)) {}

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] bool Default() const { return default_; }
  [[nodiscard]] bool Enabled() const { return enabled_; }
  [[nodiscard]] TMethodType MethodType() const { return method_type_; }
  // The action's mask is its path info unchanged.
  [[nodiscard]] const std::string& PathInfo() const { return path_info_; }

  // Enabled, method type and mask all accept the request.
  [[nodiscard]] bool Accepts(const TISAPIRequest& request) const {
    return enabled_ && MethodTypeAccepts(method_type_, request.MethodType()) &&
           MatchesMask(request.PathInfo(), path_info_);
  }
  // Runs the handler with the handled flag preset to true; returns the flag.
  // An action without a handler counts as handled.
  bool Dispatch(TISAPIRequest& request, TISAPIResponse& response) const {
    bool handled = true;
    if (on_action_) on_action_(*this, request, response, handled);
    return handled;
  }

 private:
  const std::string name_;
  const bool default_;
  const bool enabled_;
  const TMethodType method_type_;
  const std::string path_info_;
  const TWebActionEvent on_action_;
};

// A component of a module that takes requests by method type and path mask.
class TWebDispatchComponent {
 public:
  // path_info as configured ("soap*"); the mask is ComponentMask of it.
  TWebDispatchComponent(TMethodType method_type, std::string_view path_info, bool enabled = true)
      : method_type_(method_type), mask_(ComponentMask(path_info)), enabled_(enabled) {}
  virtual ~TWebDispatchComponent() = default;
  TWebDispatchComponent(const TWebDispatchComponent&) = delete;
  TWebDispatchComponent& operator=(const TWebDispatchComponent&) = delete;

  [[nodiscard]] TMethodType MethodType() const { return method_type_; }
  [[nodiscard]] const std::string& Mask() const { return mask_; }
  [[nodiscard]] bool Enabled() const { return enabled_; }
  [[nodiscard]] bool Accepts(const TISAPIRequest& request) const {
    return enabled_ && MethodTypeAccepts(method_type_, request.MethodType()) &&
           MatchesMask(request.PathInfo(), mask_);
  }

  // Answers a request it accepts; returns whether it handled it.
  virtual bool DispatchRequest(TISAPIRequest& request, TISAPIResponse& response) = 0;

 private:
  // Fixed after construction.
  const TMethodType method_type_;
  const std::string mask_;
  const bool enabled_;
};

// What the module pool needs from a module: something that handles requests.
class TWebDispatcher {
 public:
  virtual ~TWebDispatcher() = default;
  // Routes and answers one request; returns whether it was handled. Errors
  // that the dispatcher's own exception handling does not take propagate.
  virtual bool HandleRequest(TISAPIRequest& request, TISAPIResponse& response) = 0;
};

// Base of the modules a module set holds.
class TWebModule {
 public:
  TWebModule() = default;
  virtual ~TWebModule() = default;
  TWebModule(const TWebModule&) = delete;
  TWebModule& operator=(const TWebModule&) = delete;

  // The module itself when it is a web dispatcher, else the first of its
  // components that is one, else nullptr.
  [[nodiscard]] virtual TWebDispatcher* FindWebDispatcher() = 0;
};

}  // namespace pedidos
