// Path masks and route selection.
//
// Each input is read twice. First as a mask line and a path: MatchesMask must
// agree with a plain dynamic-programming matcher written here from the mask
// rules, and ComponentMask must give a mask with a leading slash and no
// backslash. Then as a request: a method line, a path line, a query line, a
// SOAPAction line and a body, handed to the application as a web server would
// (direct mode, settings without a database, so that no route reaches one).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "host/fake_server.h"
#include "host/host_test_support.h"
#include "host/web_module.h"
#include "service/isapi_application.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the mask item at `m` ends and whether it takes character `c`; false
// when the item is an unterminated set.
bool ItemTakes(std::string_view mask, std::size_t m, char c, std::size_t& end, bool& takes) {
  if (mask[m] == '?') {
    end = m + 1;
    takes = true;
    return true;
  }
  if (mask[m] != '[') {
    end = m + 1;
    takes = Lower(mask[m]) == Lower(c);
    return true;
  }
  std::size_t at = m + 1;
  const bool negate = at < mask.size() && mask[at] == '!';
  if (negate) ++at;
  bool found = false;
  for (bool first = true; at < mask.size() && (first || mask[at] != ']'); first = false) {
    if (at + 2 < mask.size() && mask[at + 1] == '-' && mask[at + 2] != ']') {
      found = found || (Lower(c) >= Lower(mask[at]) && Lower(c) <= Lower(mask[at + 2]));
      at += 3;
    } else {
      found = found || Lower(c) == Lower(mask[at]);
      at += 1;
    }
  }
  if (at >= mask.size()) return false;
  end = at + 1;
  takes = found != negate;
  return true;
}

bool ReferenceMatch(std::string_view path, std::string_view mask) {
  // matched[p][m]: path[p..] matches mask[m..].
  const std::size_t columns = mask.size() + 1;
  std::vector<char> matched((path.size() + 1) * columns, 0);
  auto at = [&](std::size_t p, std::size_t m) -> char& { return matched[p * columns + m]; };
  for (std::size_t p = path.size() + 1; p-- > 0;) {
    for (std::size_t m = mask.size() + 1; m-- > 0;) {
      if (m == mask.size()) {
        at(p, m) = p == path.size();
      } else if (mask[m] == '*') {
        at(p, m) = at(p, m + 1) || (p < path.size() && at(p + 1, m));
      } else if (p < path.size()) {
        std::size_t end = 0;
        bool takes = false;
        at(p, m) = ItemTakes(mask, m, path[p], end, takes) && takes && at(p + 1, end);
      }
    }
  }
  return at(0, 0);
}

pedidos::TISAPIApplication& Application() {
  static auto* application =
      pedidos::testing::MakeApplication(pedidos::testing::ServiceSettings(), /*pool_mode=*/false)
          .release();
  return *application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pedidos::fuzzing::FuzzInput masks(data, size);
  const std::string_view mask = masks.Line();
  const std::string_view path = masks.Rest().substr(0, 256);
  if (mask.size() <= 256 && pedidos::MatchesMask(path, mask) != ReferenceMatch(path, mask)) {
    __builtin_trap();
  }
  const std::string component = pedidos::ComponentMask(mask);
  if (component.empty() || component[0] != '/' || component.find('\\') != std::string::npos) {
    __builtin_trap();
  }

  pedidos::fuzzing::FuzzInput input(data, size);
  pedidos::testing::FakeRequest request;
  request.method = std::string(input.Line());
  request.path_info = std::string(input.Line());
  request.query = std::string(input.Line());
  const std::string_view soap_action = input.Line();
  if (!soap_action.empty()) request.variables["HTTP_SOAPACTION"] = std::string(soap_action);
  request.content_type = "text/xml";
  request.body = std::string(input.Rest());
  request.pre_read = request.body.size() / 2;
  pedidos::testing::FakeExchange exchange(std::move(request));
  (void)Application().HttpExtensionProc(exchange.Ecb());
  if (exchange.header_sends > 1) __builtin_trap();
  return 0;
}
