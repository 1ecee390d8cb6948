// ClientConnectionLimit: connections per client, how many connections one
// client may hold open at once, so that one client cannot take every connection
// the server has and leave the others nothing but 503.
//
// A client is an IPv4 address, or an IPv6 /64 network (one host commonly
// holds a whole /64, so counting single IPv6 addresses would bound nothing);
// an IPv4-mapped IPv6 address counts as the IPv4 address. Connections from
// the exempt networks (trusted proxies: a proxy carries many clients over its
// own address, and does its own per-client limiting) are not counted.
//
// No I/O here: the acceptor asks before it serves a connection and tells when
// it closes.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace pedidos {

// An address range, `address/prefix_bits`, kept in the IPv6 form (IPv4 as
// IPv4-mapped, its prefix counted from the start of the mapped form).
struct ClientNetwork {
  std::array<std::uint8_t, 16> address{};
  unsigned prefix_bits = 128;

  [[nodiscard]] bool Contains(const boost::asio::ip::address& candidate) const;
  friend bool operator==(const ClientNetwork&, const ClientNetwork&) = default;
};

// "ADDR" or "ADDR/BITS", numeric IPv4 or IPv6 (BITS up to 32 or 128); the
// host bits of ADDR are ignored. Nullopt when the text is neither.
[[nodiscard]] std::optional<ClientNetwork> ParseClientNetwork(std::string_view text);

// 127.0.0.0/8 and ::1.
[[nodiscard]] std::vector<ClientNetwork> LoopbackNetworks();

class ClientConnectionLimit {
 public:
  // The client one connection counts under; see the file comment.
  using ClientKey = std::array<std::uint8_t, 16>;

  ClientConnectionLimit(std::size_t max_per_client, std::vector<ClientNetwork> exempt);
  ClientConnectionLimit(const ClientConnectionLimit&) = delete;
  ClientConnectionLimit& operator=(const ClientConnectionLimit&) = delete;

  // A connection from `address` asks to be served. Returns its client's key
  // when it counts against the limit and fits, nullopt with `refused` false
  // when its address is exempt, nullopt with `refused` true when its client
  // already holds max_per_client connections. A key returned must be handed
  // to Close once the connection ends. Thread-safe.
  [[nodiscard]] std::optional<ClientKey> Open(const boost::asio::ip::address& address,
                                              bool& refused);
  void Close(const ClientKey& client);

  // Connections counted for the client of `address`. Thread-safe.
  [[nodiscard]] std::size_t OpenFrom(const boost::asio::ip::address& address) const;

 private:
  struct KeyHash {
    std::size_t operator()(const ClientKey& key) const noexcept;
  };

  // Fixed after construction.
  const std::size_t max_per_client_;
  const std::vector<ClientNetwork> exempt_;

  mutable Mutex mutex_;
  std::unordered_map<ClientKey, std::size_t, KeyHash> open_ GUARDED_BY(mutex_);
};

}  // namespace pedidos
