// pedidos.so loaded as the front end loads it: the four exported entry
// points, start-up from the environment, one call answered by a worker.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "contract/extension_api.h"
#include "funcoes/funcoes_test_support.h"
#include "host/fake_server.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::Cifra;
using testing::FakeExchange;
using testing::FakeRequest;
using testing::TestDatabase;

TEST(ExtensionLibrary, LoadsFromTheEnvironmentAndAnswersThroughItsWorkers) {
  const auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  // The environment is complete before dlopen, so it is in place whenever the library reads it.
  // The last argument 1 replaces values inherited from the caller.
  setenv("PEDIDOS_SETTINGS", "/dev/null", 1);
  setenv("PEDIDOS_DATABASE", db->settings().database.c_str(), 1);
  setenv("PEDIDOS_USER_NAME", db->settings().user_name.c_str(), 1);
  setenv("PEDIDOS_PASSWORD", db->settings().password.c_str(), 1);
  // The literal is split because a hex escape takes every hex digit that follows; joined, d7 would
  // become part of the second escape. ServiceSettings in host_test_support.h spells the same
  // bytes.
  setenv("PEDIDOS_CHAVECRIPTOGRAFIA",
         "P\xC3\xA9"
         "d7",
         1);

  // RTLD_NOW resolves the function symbols at once, so an undefined one fails here and not in a
  // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
  // afterwards.
  void* library = dlopen(PEDIDOS_EXTENSION_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto get_version =
      reinterpret_cast<GetExtensionVersionEntry>(dlsym(library, "GetExtensionVersion"));
  const auto proc = reinterpret_cast<HttpExtensionProcEntry>(dlsym(library, "HttpExtensionProc"));
  const auto terminate =
      reinterpret_cast<TerminateExtensionEntry>(dlsym(library, "TerminateExtension"));
  const auto startup_error =
      reinterpret_cast<GetExtensionStartupErrorEntry>(dlsym(library, "GetExtensionStartupError"));
  ASSERT_NE(get_version, nullptr);
  ASSERT_NE(proc, nullptr);
  ASSERT_NE(terminate, nullptr);
  ASSERT_NE(startup_error, nullptr);
  // Nothing else of the library is visible.
  EXPECT_EQ(dlsym(library, "_ZN7pedidos16InvRegistryEv"), nullptr);

  EXPECT_EQ(startup_error(), nullptr);
  // Zeroed first, so the version compared below must have been filled in by the call.
  ExtensionVersion version{};
  ASSERT_EQ(get_version(&version), 1);
  EXPECT_EQ(version.dwExtensionVersion, PEDIDOS_EXTENSION_VERSION);

  // pre_read keeps its default, so the whole body is handed over in the control block.
  FakeRequest request;
  request.method = "POST";
  request.path_info = "/soap";
  request.content_type = "text/xml";
  request.variables["HTTP_SOAPACTION"] = "\"urn:funcoesIntf-Ifuncoes#IdentificaFornecedor\"";
  request.body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><m:IdentificaFornecedor xmlns:m=\"urn:funcoesIntf-Ifuncoes\"><Usuario>" +
      Cifra("ipiranga") + "</Usuario><Senha>" + Cifra("papel2024") +
      "</Senha></m:IdentificaFornecedor></s:Body></s:Envelope>";
  FakeExchange exchange(request);
  // Pending means the answer comes later from another thread. The exchange must stay alive, and
  // its recorded fields wait until WaitDone returns.
  ASSERT_EQ(proc(exchange.Ecb()), PEDIDOS_HSE_STATUS_PENDING);
  exchange.WaitDone();
  EXPECT_EQ(exchange.status_text, "200 OK");
  EXPECT_NE(exchange.written.find("<Nome xsi:type=\"xsd:string\">Papelaria Ipiranga</Nome>"),
            std::string::npos)
      << exchange.written;

  // Called while the library is still mapped; after dlclose the four entry pointers may no longer
  // be used.
  EXPECT_EQ(terminate(0), 1);
  dlclose(library);
}

}  // namespace
}  // namespace pedidos
