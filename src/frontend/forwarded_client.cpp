/*
 * Finds the client a proxied request speaks for and vets forwarded request ids.
 * ForwardedClientAddress walks the list backwards, keeping the last address that parsed as its
 * answer until one lies outside the trusted networks or fails to parse. The functions share no
 * state, and malformed text ends in a fallback or false.
 */
#include "frontend/forwarded_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace pedidos {
namespace {

constexpr std::string_view kBlanks = " \t";

// The result is a view into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool InTrusted(const boost::asio::ip::address& address, const std::vector<ClientNetwork>& trusted) {
  for (const ClientNetwork& network : trusted) {
    if (network.Contains(address)) return true;
  }
  return false;
}

}  // namespace

bool IsTrustedProxy(std::string_view address, const std::vector<ClientNetwork>& trusted) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  return !ec && InTrusted(parsed, trusted);
}

// Does not test peer against trusted itself; the caller does that first.
std::string ForwardedClientAddress(std::string_view peer,
                                   const std::vector<std::string_view>& forwarded_for,
                                   const std::vector<ClientNetwork>& trusted) {
  std::string client(peer);
  // From the last element of the last field back to the first.
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view rest = *field;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view element =
          Trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // Only the characters of a numeric address, no longer than one.
      if (element.size() > 45 ||
          element.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
        return client;
      }
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(std::string(element), ec);
      // An empty element, as after a trailing comma, passes the character test and ends the
      // reading here.
      if (ec) return client;
      client = address.to_string();
      if (!InTrusted(address, trusted)) return client;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return client;
}

bool IsPlainRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxForwardedRequestIdBytes) return false;
  for (const char c : id) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

}  // namespace pedidos
