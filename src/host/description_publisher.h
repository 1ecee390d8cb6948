// The human- and machine-readable description of the service as answers to
// HTTP requests: the service page with its interface listing and type table,
// the WS-Inspection document, and under "/wsdl*" the port type listing, the
// WSDL documents, the forbidden page and the empty answer.
//
// The publisher works on a small view of the request (path info, the two query
// fields it reads, Host header, server port, script name) and hands back status,
// content type and content, so it needs no sockets and no request objects. The
// host's TWSDLHTMLPublish copies the request into the view and the answer into
// the response.
//
// Every answer is rebuilt from the registry, the settings and the port file on
// each call; the publisher keeps nothing between calls and is safe to use from
// any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "soap/invoke_registry.h"

namespace pedidos {

// What the publisher reads of a request.
struct DescriptionRequest {
  std::string path_info;
  std::string host;  // the Host header, with or without a port
  std::int64_t server_port = 80;
  std::string script_name;  // the URL path of the extension itself
  std::string intf;         // query field "intf"
  std::string types;        // query field "types"
};

// What the publisher answers. An empty content type means none is sent.
struct DescriptionAnswer {
  int status = 200;
  std::string content_type;
  std::string content;
};

// "http://" (or "https://" when `secure`), the host, ":" and the server port
// when the port is not the scheme's default (80, or 443 when secure) and the
// host names none, then the script name.
[[nodiscard]] std::string BaseUrl(const DescriptionRequest& request, bool secure = false);

struct DescriptionSettings {
  // Title of every page: the library's file name without folder and extension.
  std::string library_name;
  // The port file, read for each WSDL document (see PortFileOf).
  std::string port_file;
  // Target namespace of the WSDL documents; empty gives kDefaultTargetNamespace.
  std::string target_namespace;
  // The platform types namespace (TWideStringDynArray and its schema).
  std::string types_namespace;
  // Published addresses begin with https:// (behind a TLS-terminating proxy).
  bool secure = false;
  // When set (PublicBaseUrlOf), the base of every published address in place
  // of the one BaseUrl builds from the request; `secure` is then unused.
  std::string public_base_url{};
};

// Placeholder target namespace under a reserved domain, naming no real host.
inline constexpr std::string_view kDefaultTargetNamespace = "http://example.org/pedidos/";

// The fixed pages.
[[nodiscard]] std::string ForbiddenPage();
// "Interface <name> not found", the name escaped as HTML text.
[[nodiscard]] std::string InterfaceNotFoundPage(std::string_view name);
// The publisher's page for an error with `message` of class `class_name`.
[[nodiscard]] std::string PublisherErrorPage(std::string_view message, std::string_view class_name);
// The publisher's page for an error that carries no message.
[[nodiscard]] std::string UnknownErrorPage();

class DescriptionPublisher {
 public:
  // `registry` must outlive the publisher.
  DescriptionPublisher(const TInvokableClassRegistry& registry, DescriptionSettings settings);

  // The answer of the module's default action: the WS-Inspection document for
  // "/inspection.wsil" (case ignored), else the service page. Errors propagate
  // (they become the module's error page).
  [[nodiscard]] DescriptionAnswer ServiceInfo(const DescriptionRequest& request) const;

  // The answer to a request under "/wsdl*": listing, WSDL document, not-found
  // page, forbidden page or the empty answer. Errors propagate; the caller
  // answers them with PublisherErrorPage or UnknownErrorPage.
  [[nodiscard]] DescriptionAnswer DispatchWsdl(const DescriptionRequest& request) const;

  [[nodiscard]] const std::string& TargetNamespace() const { return target_namespace_; }

  // The pieces, exposed for tests.
  [[nodiscard]] std::string ServicePage(const DescriptionRequest& request) const;
  [[nodiscard]] std::string PortTypeListing(const DescriptionRequest& request) const;
  [[nodiscard]] std::string TypeTable() const;
  // The base of the addresses published in answer to `request`: the
  // configured public base URL, else BaseUrl of the request.
  [[nodiscard]] std::string AddressBase(const DescriptionRequest& request) const;

 private:
  // Fixed after construction.
  const TInvokableClassRegistry& registry_;
  const DescriptionSettings settings_;
  const std::string target_namespace_;
};

}  // namespace pedidos
