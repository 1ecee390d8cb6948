/*
 * Parses client networks and limits how many connections each client has open. Addresses are
 * widened to 16 bytes first, so IPv4 and IPv6 share one prefix comparison and one kind of key.
 * Open returns the key of a counted connection, to be passed to Close when it ends; an exempt
 * client and a refused one both get no key, and `refused` tells them apart.
 */
#include "frontend/client_connections.h"

#include <charconv>
#include <cstring>

namespace pedidos {
namespace {

namespace ip = boost::asio::ip;

// The IPv6 form of an address: IPv4 as ::ffff:a.b.c.d.
std::array<std::uint8_t, 16> Widened(const ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
}

constexpr unsigned kMappedPrefixBits = 96;  // ::ffff: in front of an IPv4 address

bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  // With all 128 bits compared, this returns before a[16] would be read.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

void ClearHostBits(std::array<std::uint8_t, 16>& bytes, unsigned bits) {
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned start = i * 8;
    if (start >= bits) {
      bytes[i] = 0;
    } else if (start + 8 > bits) {
      // For 100 bits, byte 12 starts at bit 96 and keeps its upper 4 bits (mask 0xF0).
      bytes[i] &= static_cast<std::uint8_t>(0xFF << (start + 8 - bits));
    }
  }
}

}  // namespace

bool ClientNetwork::Contains(const ip::address& candidate) const {
  return SamePrefix(address, Widened(candidate), prefix_bits);
}

std::optional<ClientNetwork> ParseClientNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec || text.empty()) return std::nullopt;
  const unsigned most = address.is_v4() ? 32 : 128;
  unsigned bits = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The digits must be used up, so "8x" is refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        bits > most) {
      return std::nullopt;
    }
  }
  ClientNetwork network;
  network.address = Widened(address);
  // An IPv4-mapped IPv6 address is the IPv4 address; its prefix as given.
  network.prefix_bits = address.is_v4() ? kMappedPrefixBits + bits : bits;
  ClearHostBits(network.address, network.prefix_bits);
  return network;
}

std::vector<ClientNetwork> LoopbackNetworks() {
  return {*ParseClientNetwork("127.0.0.0/8"), *ParseClientNetwork("::1")};
}

ClientConnectionLimit::ClientConnectionLimit(std::size_t max_per_client,
                                             std::vector<ClientNetwork> exempt)
    : max_per_client_(max_per_client), exempt_(std::move(exempt)) {}

namespace {

ClientConnectionLimit::ClientKey KeyOf(const ip::address& address) {
  ClientConnectionLimit::ClientKey key = Widened(address);
  const bool ipv4 = address.is_v4() || address.to_v6().is_v4_mapped();
  // IPv6 clients count by their /64, since one client commonly holds a whole one. A mapped IPv4
  // address must keep its low half: clearing it would give every IPv4 client the same key.
  if (!ipv4) ClearHostBits(key, 64);
  return key;
}

}  // namespace

std::size_t ClientConnectionLimit::KeyHash::operator()(const ClientKey& key) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return std::hash<std::uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

std::optional<ClientConnectionLimit::ClientKey> ClientConnectionLimit::Open(
    const ip::address& address, bool& refused) {
  refused = false;
  for (const ClientNetwork& network : exempt_) {
    if (network.Contains(address)) return std::nullopt;
  }
  const ClientKey key = KeyOf(address);
  const MutexLock lock(mutex_);
  std::size_t& count = open_[key];
  if (count >= max_per_client_) {
    // Only a limit of 0 gets here with a zero count; the entry just created by the lookup is
    // removed again.
    if (count == 0) open_.erase(key);
    refused = true;
    return std::nullopt;
  }
  ++count;
  return key;
}

void ClientConnectionLimit::Close(const ClientKey& client) {
  const MutexLock lock(mutex_);
  const auto found = open_.find(client);
  if (found == open_.end()) return;
  // Dropping clients with nothing open keeps the table from growing with every address seen.
  if (--found->second == 0) open_.erase(found);
}

std::size_t ClientConnectionLimit::OpenFrom(const ip::address& address) const {
  const MutexLock lock(mutex_);
  const auto found = open_.find(KeyOf(address));
  return found == open_.end() ? 0 : found->second;
}

}  // namespace pedidos
