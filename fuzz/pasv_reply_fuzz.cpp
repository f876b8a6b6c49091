// The "PASV" reply: "227 Entering Passive Mode (10,0,0,7,19,137)" gives port 19 * 256 + 137. A reply
// whose pieces are not numbers, are beyond a byte or name port 0 raises the integer conversion error,
// nothing else; any port it gives is one a connect can use.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const std::int32_t port = NMFtp::TNMFTP::PasvPort(fuzz::Bytes(data, size));
        if (port < 1 || port > 65535) __builtin_trap();
    } catch (const vcl::EConvertError&) {
    }
    return 0;
}
