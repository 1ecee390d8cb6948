// Applications and SOAP requests for the host tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/settings.h"
#include "data/sql_connection.h"
#include "funcoes/funcoes_test_support.h"
#include "host/fake_server.h"
#include "service/isapi_application.h"
#include "soap/soap_test_support.h"

namespace pedidos::testing {

// The settings of a service on `connection` with the tests' cipher key, and
// the kept attachments of the run (TestDatabase::KeptAttachments).
inline Settings ServiceSettings(const ConnectionSettings& connection = {}) {
  Settings settings;
  settings.database = connection.database;
  settings.user_name = connection.user_name;
  settings.password = connection.password;
  settings.kept_attachments = std::to_string(TestDatabase::KeptAttachments());
  settings.cipher_key =
      "P\xC3\xA9"
      "d7";  // kTestKey as UTF-8
  return settings;
}

inline std::unique_ptr<TISAPIApplication> MakeApplication(Settings settings, bool pool_mode,
                                                          int max_active_module_sets = 32) {
  ApplicationOptions options;
  options.settings = std::move(settings);
  options.pool_mode = pool_mode;
  options.max_active_module_sets = max_active_module_sets;
  options.library_path = "/opt/pedidos/pedidos.so";
  return std::make_unique<TISAPIApplication>(std::move(options));
}

inline constexpr const char* kFuncoesNamespace = "urn:funcoesIntf-Ifuncoes";

// A request envelope calling `operation` of Ifuncoes with `parts` (already
// XML) as the operation element's content.
inline std::string FuncoesCall(const std::string& operation, const std::string& parts) {
  return testing_support::Request("<NS1:" + operation + " xmlns:NS1=\"" + kFuncoesNamespace +
                                  "\">" + parts + "</NS1:" + operation + ">");
}

inline std::string Part(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// AtualizarEstoqueProduto with Operacao "x": answered false without a database.
inline std::string RefusedStockUpdate() {
  return FuncoesCall("AtualizarEstoqueProduto",
                     Part("CodigoProduto", "00") + Part("Qntde", "00") + Part("Operacao", "x"));
}

inline std::string RefusedStockUpdateAnswer() {
  return testing_support::Response("AtualizarEstoqueProduto", kFuncoesNamespace,
                                   "<return xsi:type=\"xsd:boolean\">false</return>");
}

inline FakeRequest SoapPost(std::string path, std::string body,
                            std::optional<std::string> soap_action = std::nullopt) {
  FakeRequest request;
  request.method = "POST";
  request.path_info = std::move(path);
  request.content_type = "text/xml";
  request.body = std::move(body);
  if (soap_action) request.variables["HTTP_SOAPACTION"] = *soap_action;
  return request;
}

}  // namespace pedidos::testing
