// The "EPSV" reply: "229 Entering Extended Passive Mode (|||6446|)" gives port 6446. Anything else raises the
// conversion error, nothing else: a port it gives is one a connect can use, is written in the reply, and
// comes from a reply that closes its parenthesis.
#include <string>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply = fuzz::Bytes(data, size);
    try {
        const std::int32_t port = NMFtp::TNMFTP::EpsvPort(reply);
        if (port < 1 || port > 65535) __builtin_trap();
        if (reply.find(')') == std::string::npos) __builtin_trap();
        // Leading zeros aside, the digits read are the port's own.
        if (reply.find(std::to_string(port)) == std::string::npos) __builtin_trap();
    } catch (const vcl::EConvertError&) {
    }
    return 0;
}
