// GetCurrentDir: the input is the server's whole answer to "PWD" (257 "/memoire/quil" is current), then the
// server closes. The folder is the quoted text with doubled quotes undone, or an old server's bare path; a
// reply that names none, or a failing code, raises FTPException. No line end ever reaches the folder.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply = fuzz::Bytes(data, size);
    auto control = std::make_unique<testsupport::MemoryTransport>();
    control->OnLine([&reply](const std::string& command, testsupport::MemoryTransport& peer) {
        if (command == "PWD") peer.Say(reply);
        peer.CloseFromPeer();
    });
    fuzz::MemorySession s(std::move(control));
    try {
        const std::string dir = s.ftp->GetCurrentDir();
        if (dir.size() > reply.size() || dir.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    } catch (const NMFtp::FTPException&) {
    } catch (const Psock::ESockError&) {
    }
    return 0;
}
