// FTP over TLS: the replies that decide whether a session is encrypted and whether an encrypted upload
// arrived whole. A client with Security secTLSIfOffered logs in to an in-memory server (fuzz/TlsMemoryPeer.h)
// whose answers to "AUTH TLS", "PBSZ 0", "PROT P" and, after an encrypted upload, "SIZE" are the input's four
// parts, separated by NUL bytes; every other answer is a server's usual one. When the answer to "AUTH TLS"
// has code 234 the server runs the real handshake (platform/tls in the server's role) and the rest of the
// session, data connection included, goes through TLS. A part without a final line end is followed by the
// server's close.
//
// Properties: the password never crosses in clear once the server offered TLS, and shows in no status or
// exception text; a session logged in is encrypted exactly when "AUTH TLS" got 234, and then its data is
// protected (a refused "PBSZ 0" or "PROT P" fails the login); a success of the upload means the server got
// every byte, and never follows a "213" that names another size. (Where a part holds more than one line,
// the lines after the first answer the client's next commands: the replies are then judged out of step,
// and only the properties that hold whatever the order are checked.)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TlsMemoryPeer.h"

namespace {

constexpr const char* kUser = "fuzz";
constexpr const char* kPassword = "s3cretpw";
const std::string kFile = "0123456789";  // what the upload sends: 10 bytes
std::string gLocalFile;

std::string Certificate(const char* name) { return std::string(ENVOI_FUZZ_TLS_DIR) + "/" + name; }

// The server's settings, made once: a client's data connection resumes the session of its control
// connection, which the server issued.
std::shared_ptr<tls::TContext> Server() {
    static const auto context = tls::TContext::Server(Certificate("server.pem"), Certificate("server.key"));
    return context;
}

// The reply code as the client reads it: the leading digits of the first line, 0 without any or beyond 32767.
int CodeOf(const std::string& reply) {
    long value = 0;
    std::size_t digits = 0;
    while (digits < reply.size() && digits < 10 && reply[digits] >= '0' && reply[digits] <= '9')
        value = value * 10 + (reply[digits++] - '0');
    return digits == 0 || value > 32767 ? 0 : static_cast<int>(value);
}

// Whether the client reads the reply to its end: a last line end, and a multi-line reply ("234-...") closed
// by a line of the same code ("234 ..."), as the client's reply reader wants it.
bool Complete(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return false;
    if (reply.size() < 4 || CodeOf(reply.substr(0, 3)) == 0 || reply[3] != '-') return true;
    for (std::size_t at = reply.find('\n'); at + 1 < reply.size(); at = reply.find('\n', at + 1)) {
        const std::string line = reply.substr(at + 1, 4);
        if (line.size() == 4 && line.compare(0, 3, reply, 0, 3) == 0 &&
            (line[3] == ' ' || line[3] == '\r' || line[3] == '\n'))
            return true;
    }
    return false;
}

// The size that a "213" first line names as the client takes it: the digits from its fifth byte on, up
// to 18 of them; -1 when it names none.
long long SizeOf(const std::string& reply) {
    const std::string first = reply.substr(0, reply.find('\n') + 1);
    if (CodeOf(first) != 213 || first.size() <= 4) return -1;
    long long size = 0;
    std::size_t digits = 0;
    for (std::size_t i = 4; i < first.size() && first[i] >= '0' && first[i] <= '9'; ++i) {
        if (++digits > 18) return -1;
        size = size * 10 + (first[i] - '0');
    }
    return digits == 0 ? -1 : size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitApplication();
    // The system's trust store is left out (every login would look its authorities up too, for a third
    // fewer executions): the test authority of the CA file is the only one.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    char path[] = "/tmp/tls-replies-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    gLocalFile = path;
    std::ofstream(gLocalFile, std::ios::binary) << kFile;
    std::atexit([] { std::remove(gLocalFile.c_str()); });
    Server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = fuzz::Bytes(data, size);
    std::vector<std::string> parts(4);
    for (std::size_t i = 0, at = 0; i < parts.size() && at <= input.size(); ++i) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        parts[i] = input.substr(at, end - at);
        at = end + 1;
    }
    const std::string &auth = parts[0], &pbsz = parts[1], &prot = parts[2], &sizeReply = parts[3];
    const bool tlsOffered = CodeOf(auth) == 234;
    // When every part is one line, each is the reply to its own command; otherwise a line beyond the first
    // is what the client reads as the reply to its next command, and the replies are judged out of step.
    const bool inStep = std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
        return part.find('\n') == part.size() - 1;
    });

    auto control = std::make_unique<fuzz::TlsMemoryPeer>(Server(), false);
    control->Say("220 Envoi fuzz server\r\n");
    // A part that leaves the client waiting for the rest of its reply is followed by the server's close.
    auto answer = [](fuzz::TlsMemoryPeer& peer, const std::string& reply) {
        peer.Say(reply);
        if (!Complete(reply)) peer.CloseFromPeer();
    };
    control->OnLine([&](const std::string& line, fuzz::TlsMemoryPeer& peer) {
        if (line == "AUTH TLS") {
            answer(peer, auth);
            if (tlsOffered && Complete(auth)) peer.StartTls();
        } else if (line.rfind("USER ", 0) == 0) {
            peer.Say("331 Password required.\r\n");
        } else if (line.rfind("PASS ", 0) == 0) {
            if (tlsOffered && !peer.Secure()) __builtin_trap();  // the password in clear after "234"
            peer.Say("230 Logged in.\r\n");
        } else if (line == "PBSZ 0" || line == "PROT P") {
            if (!peer.Secure()) __builtin_trap();  // protection asked of a session in clear
            answer(peer, line == "PBSZ 0" ? pbsz : prot);
        } else if (line == "TYPE I") {
            peer.Say("200 Binary.\r\n");
        } else if (line == "PASV") {
            peer.Say("227 Entering Passive Mode (127,0,0,1,4,1)\r\n");
        } else if (line == "STOR f.bin") {
            // The completion is queued at once: the client reads it once the data is done.
            peer.Say("150 Ok to send data.\r\n226 Transfer complete.\r\n");
        } else if (line == "SIZE f.bin") {
            answer(peer, sizeReply);
        } else if (line == "QUIT") {
            peer.Say("221 Goodbye.\r\n");
            peer.CloseFromPeer();
        } else {
            peer.Say("502 Command not implemented.\r\n");
        }
    });
    auto dataPeer = std::make_unique<fuzz::TlsMemoryPeer>(Server(), true);
    const std::shared_ptr<const std::string> stored = dataPeer->Received();

    std::vector<std::string> texts;  // outlives the session, whose end may still report a status
    fuzz::MemorySession s;
    s.ftp->SetSecurity(NMFtp::secTLSIfOffered);
    s.ftp->SetCAFile(Certificate("ca.pem"));
    s.ftp->SetUserID(kUser);
    s.ftp->SetPassword(kPassword);
    s.ftp->SetReportLevel(8);
    // A reply that the server leaves unfinished (a line beyond the first opening a multi-line reply that
    // never closes) costs this long; a handshake in memory takes a few milliseconds.
    s.ftp->SetTimeOut(250);
    s.ftp->OnStatus = [&](vcl::TComponent*, const std::string& text) { texts.push_back(text); };
    bool uploaded = false;
    try {
        s.ftp->Login(std::move(control));
        if (s.ftp->Encrypted() != tlsOffered) __builtin_trap();
        if (s.ftp->Encrypted() && !s.ftp->DataEncrypted()) __builtin_trap();
        if (inStep && s.ftp->DataEncrypted() && (CodeOf(pbsz) / 100 != 2 || CodeOf(prot) / 100 != 2))
            __builtin_trap();
        if (s.ftp->DataEncrypted()) {
            s.Data(std::move(dataPeer));
            s.ftp->SetPassive(true);
            s.ftp->Mode(2);
            s.ftp->Upload(gLocalFile, "f.bin");
            uploaded = true;
        }
    } catch (const vcl::Exception& e) {
        texts.push_back(e.Message());
    }
    if (uploaded) {
        if (*stored != kFile) __builtin_trap();
        const long long size = SizeOf(sizeReply);
        if (inStep && size >= 0 && size != static_cast<long long>(kFile.size())) __builtin_trap();
    }
    if (input.find(kPassword) == std::string::npos) {
        for (const std::string& text : texts)
            if (text.find(kPassword) != std::string::npos) __builtin_trap();
    }
    return 0;
}
