// TNetAddress: numeric text in both directions, and the socket addresses of the sockets layer.
#include "net/psock/NetAddress.h"

#include <cstring>

#include "platform/winsock/Winsock.h"

namespace Psock {

using namespace winsock;

namespace {
// "::ffff:a.b.c.d": an IPv4 address as an IPv6 socket sees it.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}  // namespace

std::optional<TNetAddress> TNetAddress::FromText(const std::string& Text, std::uint16_t Port) {
    // The zero-byte check matters because c_str would end the text at that byte, and the shorter
    // prefix could still parse as an address.
    if (Text.empty() || Text.size() > 64 || Text.find('\0') != std::string::npos) return std::nullopt;
    TNetAddress a;
    a.FPort = Port;
    if (inet_pton(AF_INET, Text.c_str(), a.FBytes.data()) == 1) {
        a.FFamily = TFamily::IPv4;
        return a;
    }
    if (inet_pton(AF_INET6, WithoutBrackets(Text).c_str(), a.FBytes.data()) == 1) {
        a.FFamily = TFamily::IPv6;
        return a;
    }
    return std::nullopt;
}

std::string TNetAddress::WithoutBrackets(const std::string& Host) {
    // A size above 2 leaves "[]" itself unchanged, and a bracket on one side only also leaves the
    // text as it is.
    if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') return Host.substr(1, Host.size() - 2);
    return Host;
}

TNetAddress TNetAddress::Any(TFamily Family, std::uint16_t Port) {
    TNetAddress a;
    // The bytes keep their zero initial value, so the address is the family's wildcard.
    a.FFamily = Family;
    a.FPort = Port;
    return a;
}

std::optional<TNetAddress> TNetAddress::FromSockaddr(const sockaddr_storage& Address) {
    TNetAddress a;
    if (Address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(Address);
        a.FFamily = TFamily::IPv4;
        std::memcpy(a.FBytes.data(), &in.sin_addr.s_addr, 4);
        a.FPort = ntohs(in.sin_port);
        return a;
    }
    if (Address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(Address);
        a.FPort = ntohs(in6.sin6_port);
        if (std::memcmp(in6.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            a.FFamily = TFamily::IPv4;
            std::memcpy(a.FBytes.data(), in6.sin6_addr.s6_addr + 12, 4);
        } else {
            a.FFamily = TFamily::IPv6;
            std::memcpy(a.FBytes.data(), in6.sin6_addr.s6_addr, 16);
        }
        return a;
    }
    // Any other family, including an unset one, gives nothing.
    return std::nullopt;
}

int TNetAddress::ToSockaddr(sockaddr_storage& Address) const {
    // The storage is cleared first, so fields not set below (the IPv6 flow and scope, the IPv4
    // padding) are zero.
    Address = sockaddr_storage{};
    if (IsIPv6()) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(Address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(FPort);
        std::memcpy(in6.sin6_addr.s6_addr, FBytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    // Anything that is not IPv6, including an address with no family, is written as IPv4.
    auto& in = reinterpret_cast<sockaddr_in&>(Address);
    in.sin_family = AF_INET;
    in.sin_port = htons(FPort);
    std::memcpy(&in.sin_addr.s_addr, FBytes.data(), 4);
    return sizeof(sockaddr_in);
}

int TNetAddress::SocketFamily() const { return IsIPv6() ? AF_INET6 : AF_INET; }

std::string TNetAddress::Text() const {
    // An address with no family has no text.
    if (!Valid()) return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(SocketFamily(), FBytes.data(), text, sizeof text)) return "";
    return text;
}

bool TNetAddress::SameHost(const TNetAddress& Other) const {
    // Only ByteCount bytes are compared (4 for IPv4), so the unused tail of the array never
    // matters.
    return FFamily == Other.FFamily && std::memcmp(FBytes.data(), Other.FBytes.data(), ByteCount()) == 0;
}

}  // namespace Psock
