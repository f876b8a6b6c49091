// One network address, IPv4 or IPv6: the family, the address bytes and a port. Every address that the
// socket component connects to, listens on, accepts from or reports is one of these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace winsock {
struct sockaddr_storage;
}  // namespace winsock

namespace Psock {

class TNetAddress {
  public:
    enum class TFamily : std::uint8_t { None, IPv4, IPv6 };

    TNetAddress() = default;
    // A numeric address: "192.0.2.7", "2001:db8::1", or the latter in brackets ("[::1]"). Nothing for any
    // other text (a host name, "1.2.3", a zone "::1%lo", a text holding a zero byte).
    static std::optional<TNetAddress> FromText(const std::string& Text, std::uint16_t Port = 0);
    // A host text without the brackets that may enclose an IPv6 address ("[::1]" gives "::1").
    static std::string WithoutBrackets(const std::string& Host);
    // Every local address of a family ("0.0.0.0" or "::").
    static TNetAddress Any(TFamily Family, std::uint16_t Port = 0);
    // From a socket address of the sockets layer. An IPv4 address seen through an IPv6 socket
    // ("::ffff:192.0.2.7") is that IPv4 address. Nothing for another family.
    static std::optional<TNetAddress> FromSockaddr(const winsock::sockaddr_storage& Address);

    // The socket address and its length, for connect and bind.
    int ToSockaddr(winsock::sockaddr_storage& Address) const;

    TFamily Family() const { return FFamily; }
    bool IsIPv6() const { return FFamily == TFamily::IPv6; }
    bool Valid() const { return FFamily != TFamily::None; }
    // The family's number in the sockets layer (AF_INET, AF_INET6).
    int SocketFamily() const;
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t Value) { FPort = Value; }
    // The bytes in network order: 4 for IPv4, 16 for IPv6.
    const std::uint8_t* Bytes() const { return FBytes.data(); }
    std::size_t ByteCount() const { return IsIPv6() ? 16 : 4; }
    // "127.0.0.1", "::1": the text form without brackets or port; "" for no address.
    std::string Text() const;
    // The same host: family and bytes (the port does not count).
    bool SameHost(const TNetAddress& Other) const;

  private:
    TFamily FFamily = TFamily::None;
    std::array<std::uint8_t, 16> FBytes{};
    std::uint16_t FPort = 0;
};

}  // namespace Psock
