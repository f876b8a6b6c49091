// What a client's TLS connections negotiated, read off the wire: the command runs once under strace, every
// byte it receives on a TCP socket is gathered per connection, and each connection's server hello is
// decoded (it travels in clear, with the version, the cipher suite and the key exchange group the server
// chose; TLS 1.3 encrypts what follows it). The same reading serves our client and curl alike, so that
// neither's figures are taken on its own word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace benchsupport {

// One TLS connection's opening as the server answered it.
struct ServerHello {
    int port = 0;         // the server's port
    int retries = 0;      // hello retry requests first: the client's key share was refused, a round trip more
    std::string version;  // "TLS 1.3"
    std::string cipher;   // "TLS_AES_256_GCM_SHA384"
    std::string group;    // "P-256"; empty when the hellos did not tell
    bool resumed = false; // an earlier session taken again (no certificate sent)
};

namespace tlswire {

inline std::string Hex16(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

inline std::string CipherName(unsigned id) {
    static const std::map<unsigned, const char*> names = {
        {0x1301, "TLS_AES_128_GCM_SHA256"},        {0x1302, "TLS_AES_256_GCM_SHA384"},
        {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},  {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"}, {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
        {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},   {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
        {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"}};
    const auto it = names.find(id);
    return it != names.end() ? it->second : Hex16(id);
}

inline std::string GroupName(unsigned id) {
    static const std::map<unsigned, const char*> names = {{0x0017, "P-256"},    {0x0018, "P-384"},
                                                          {0x0019, "P-521"},    {0x001D, "X25519"},
                                                          {0x001E, "X448"},     {0x0100, "ffdhe2048"},
                                                          {0x0101, "ffdhe3072"}};
    const auto it = names.find(id);
    return it != names.end() ? it->second : Hex16(id);
}

inline std::string VersionName(unsigned v) {
    if (v >= 0x0301 && v <= 0x0304) return "TLS 1." + std::to_string(v - 0x0301);
    return Hex16(v);
}

// The random of a hello retry request (RFC 8446, 4.1.3).
inline bool IsRetryRandom(const unsigned char* r) {
    static const unsigned char kRetry[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                             0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                             0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    return std::memcmp(r, kRetry, 32) == 0;
}

// The bytes one TCP connection received, decoded as far as its server hello (and, for TLS 1.2, the key
// exchange that names the group).
class Connection {
  public:
    explicit Connection(int port) { FHello.port = port; }

    void Feed(const std::string& bytes) {
        if (FDone) return;
        FIn += bytes;
        if (FStart == std::string::npos) {
            // The FTP replies come first as text; TLS starts with a handshake record at the start of a line.
            for (std::size_t i = 0; i + 1 < FIn.size(); ++i)
                if (FIn[i] == 0x16 && FIn[i + 1] == 0x03 && (i == 0 || FIn[i - 1] == '\n')) {
                    FStart = i;
                    break;
                }
            if (FStart == std::string::npos) return;
            FAt = FStart;
        }
        Records();
    }
    // A server hello was decoded (a retry request alone does not count).
    bool Complete() const { return FSeen; }
    const ServerHello& Hello() const { return FHello; }

  private:
    void Records() {
        while (!FDone && FIn.size() - FAt >= 5) {
            const auto* r = reinterpret_cast<const unsigned char*>(FIn.data() + FAt);
            const std::size_t length = (std::size_t{r[3]} << 8) | r[4];
            if (FIn.size() - FAt < 5 + length) return;
            const int type = r[0];
            FAt += 5 + length;
            if (type == 22) {
                FHandshake.append(reinterpret_cast<const char*>(r + 5), length);
                Messages();
            } else if (type == 20) {
                // change_cipher_spec: after a TLS 1.2 server hello, a resumed session (no certificate came)
                if (FSeen && FHello.version == "TLS 1.2") {
                    FHello.resumed = !FCertificate;
                    FDone = true;
                }
            } else {
                FDone = true;  // encrypted records or an alert: nothing more in clear
            }
        }
    }
    void Messages() {
        while (!FDone && FHandshake.size() >= 4) {
            const auto* m = reinterpret_cast<const unsigned char*>(FHandshake.data());
            const std::size_t length = (std::size_t{m[1]} << 16) | (std::size_t{m[2]} << 8) | m[3];
            if (FHandshake.size() < 4 + length) return;
            const int type = m[0];
            if (type == 2) {
                Hello(m + 4, length);
            } else if (type == 11) {
                FCertificate = true;
            } else if (type == 12 && length >= 3 && m[4] == 3) {
                FHello.group = GroupName((unsigned{m[5]} << 8) | m[6]);  // ECDHE, named group
            } else if (type == 14) {
                FHello.resumed = false;
                FDone = true;
            }
            FHandshake.erase(0, 4 + length);
        }
    }
    void Hello(const unsigned char* p, std::size_t n) {
        if (n < 38) return;
        const unsigned legacy = (unsigned{p[0]} << 8) | p[1];
        const bool retry = IsRetryRandom(p + 2);
        std::size_t at = 34;
        at += 1 + p[at];  // session id
        if (at + 5 > n) return;
        const unsigned cipher = (unsigned{p[at]} << 8) | p[at + 1];
        at += 3;  // cipher suite, compression
        unsigned version = legacy;
        std::string group;
        bool psk = false;
        if (at + 2 <= n) {
            const std::size_t end = std::min(n, at + 2 + ((std::size_t{p[at]} << 8) | p[at + 1]));
            at += 2;
            while (at + 4 <= end) {
                const unsigned type = (unsigned{p[at]} << 8) | p[at + 1];
                const std::size_t length = (std::size_t{p[at + 2]} << 8) | p[at + 3];
                const unsigned char* data = p + at + 4;
                if (at + 4 + length > end) break;
                if (type == 43 && length == 2) version = (unsigned{data[0]} << 8) | data[1];
                if (type == 51 && length >= 2) group = GroupName((unsigned{data[0]} << 8) | data[1]);
                if (type == 41) psk = true;
                at += 4 + length;
            }
        }
        if (retry) {
            ++FHello.retries;
            return;
        }
        FSeen = true;
        FHello.version = VersionName(version);
        FHello.cipher = CipherName(cipher);
        if (!group.empty()) FHello.group = group;
        if (version == 0x0304) {
            FHello.resumed = psk;
            FDone = true;  // all that follows is encrypted
        }
    }

    ServerHello FHello;
    std::string FIn, FHandshake;
    std::size_t FStart = std::string::npos, FAt = 0;
    bool FSeen = false, FDone = false, FCertificate = false;
};

// The bytes of a string as strace -xx writes it: "\x16\x03..." (every byte escaped).
inline std::string Unescape(const std::string& quoted) {
    std::string out;
    for (std::size_t i = 0; i + 3 < quoted.size() && quoted[i] == '\\' && quoted[i + 1] == 'x'; i += 4)
        out.push_back(static_cast<char>(std::stoi(quoted.substr(i + 2, 2), nullptr, 16)));
    return out;
}

inline int Number(const std::string& text, std::size_t at) { return std::atoi(text.c_str() + at); }

}  // namespace tlswire

// Runs `command` once under strace (at `strace`), its trace written to `trace`, and decodes the server
// hellos of every TCP connection it made, in the order it made them. `why` tells what went wrong when the
// result is empty.
inline std::vector<ServerHello> ServerHellosOf(const std::string& strace, const std::vector<std::string>& command,
                                               const fs::path& trace, std::string& why) {
    std::vector<std::string> args = {strace, "-f", "-qq", "-xx", "-s", "1048576", "-o", trace.string(),
                                     "-e", "trace=connect,close,read,recvfrom"};
    args.insert(args.end(), command.begin(), command.end());
    const ChildResult run = RunChild(args, true, std::chrono::seconds(60));
    if (!ExitedZero(run)) {
        why = "the traced command failed (status " + std::to_string(run.status) + ")";
        return {};
    }
    std::ifstream in(trace);
    std::vector<tlswire::Connection> connections;
    std::map<int, std::size_t> open;          // descriptor -> connection
    std::map<std::string, int> unfinished;    // thread id -> descriptor of its interrupted read
    std::string line;
    for (int lines = 0; lines < 10000000 && std::getline(in, line); ++lines) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string tid = line.substr(0, space);
        std::string call = line.substr(line.find_first_not_of(' ', space));  // "PID  call(...)"
        int fd = -1;
        std::string name;
        if (call.rfind("<... ", 0) == 0) {  // "<... recvfrom resumed>..."
            const std::size_t end = call.find(" resumed>");
            if (end == std::string::npos || !unfinished.count(tid)) continue;
            name = call.substr(5, end - 5);
            fd = unfinished[tid];
            unfinished.erase(tid);
            call = call.substr(end + 9);
        } else {
            const std::size_t paren = call.find('(');
            if (paren == std::string::npos) continue;
            name = call.substr(0, paren);
            fd = tlswire::Number(call, paren + 1);
            call = call.substr(call.find(',') == std::string::npos ? paren + 1 : call.find(',') + 1);
            if (line.find("<unfinished ...>") != std::string::npos) {
                unfinished[tid] = fd;
                continue;
            }
        }
        const std::size_t equals = call.rfind(") = ");
        if (equals == std::string::npos) continue;
        const long result = std::atol(call.c_str() + equals + 4);
        if (name == "connect") {
            const std::size_t port = call.find("sin6_port=htons(") != std::string::npos
                                         ? call.find("sin6_port=htons(") + 16
                                         : call.find("sin_port=htons(") + 15;
            if (call.find("port=htons(") == std::string::npos) continue;
            if (result == 0 || call.find("EINPROGRESS") != std::string::npos) {
                open[fd] = connections.size();
                connections.emplace_back(tlswire::Number(call, port));
            }
        } else if (name == "close") {
            open.erase(fd);
        } else if ((name == "read" || name == "recvfrom") && result > 0 && open.count(fd)) {
            if (call.find("MSG_PEEK") != std::string::npos) continue;
            const std::size_t q1 = call.find('"'), q2 = call.find('"', q1 + 1);
            if (q1 == std::string::npos || q2 == std::string::npos) continue;
            std::string bytes = tlswire::Unescape(call.substr(q1 + 1, q2 - q1 - 1));
            if (bytes.size() > static_cast<std::size_t>(result)) bytes.resize(static_cast<std::size_t>(result));
            connections[open[fd]].Feed(bytes);
        }
    }
    std::vector<ServerHello> hellos;
    for (const auto& c : connections)
        if (c.Complete()) hellos.push_back(c.Hello());
    if (hellos.empty()) why = "no TLS server hello in the trace";
    return hellos;
}

// "control :38935 TLS 1.3, TLS_AES_256_GCM_SHA384, P-256 (1 retry request); data :36563 ... resumed".
inline std::string DescribeHellos(const std::vector<ServerHello>& hellos, int controlPort) {
    std::string text;
    for (const auto& h : hellos) {
        if (!text.empty()) text += "\n    ";
        text += (h.port == controlPort ? "control " : "data    ") + std::string(":") + std::to_string(h.port) +
                "  " + h.version + ", " + h.cipher + ", " + (h.group.empty() ? "group not seen" : h.group);
        if (h.retries) text += ", after " + std::to_string(h.retries) + " hello retry request (a round trip more)";
        text += h.resumed ? ", session resumed" : ", full handshake";
    }
    return text;
}

// Looks a program up in PATH; empty when absent.
inline std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (!dirs.substr(start, end - start).empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return "";
}

}  // namespace benchsupport
