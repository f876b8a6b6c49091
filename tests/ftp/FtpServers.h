// The real FTP servers that scripts/servers starts on 127.0.0.1 and on ::1: their ports, the throwaway
// account and each server's root folder come from the environment. A missing server is a failure, never a
// skip. Every test that loops over Servers() runs over IPv4 (PASV, PORT) and over IPv6 (EPSV, EPRT).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net/ftp/NMFtp.h"

namespace ftpservers {

namespace fs = std::filesystem;

struct Server {
    std::string name;  // as in the environment: VSFTPD, PUREFTPD, PROFTPD, PYFTPDLIB
    int port;
    fs::path root;
    std::string host = "127.0.0.1";  // or "::1"
};

inline std::string Env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}

// The four servers on 127.0.0.1 (port from FTP_<NAME><Suffix>) first, then the same four on ::1 (from
// FTP_<NAME><Suffix>6), each with its root FTP_ROOT_<NAME>. What says which instances, for the failures.
inline std::vector<Server> ServersFromEnv(const std::string& Suffix, const std::string& What) {
    std::vector<Server> servers;
    for (const auto& [suffix, host] : {std::pair{Suffix, "127.0.0.1"}, std::pair{Suffix + "6", "::1"}}) {
        for (const char* name : {"VSFTPD", "PUREFTPD", "PROFTPD", "PYFTPDLIB"}) {
            const std::string port = Env(std::string("FTP_") + name + suffix);
            const std::string root = Env(std::string("FTP_ROOT_") + name);
            EXPECT_FALSE(port.empty() || root.empty())
                << name << What << " is not running on " << host << ": run the tests through scripts/test";
            if (!port.empty() && !root.empty()) servers.push_back({name, std::stoi(port), root, host});
        }
    }
    return servers;
}

// The four servers on 127.0.0.1 first, then the same four on ::1.
inline std::vector<Server> Servers() { return ServersFromEnv("_PORT", ""); }

// The same four servers' instances that require explicit TLS ("AUTH TLS", then "PROT P"), on 127.0.0.1
// first, then on ::1: same account, same roots as Servers(). Their certificate is for localhost,
// 127.0.0.1 and ::1, from the test CA of TlsCaFile().
inline std::vector<Server> TlsServers() { return ServersFromEnv("_TLS_PORT", " with TLS"); }

// The test CA's certificate (PEM): the one CA to trust for TlsServers().
inline std::string TlsCaFile() {
    const std::string ca = Env("FTP_TLS_CA");
    EXPECT_FALSE(ca.empty()) << "FTP_TLS_CA is not set: run the tests through scripts/test";
    return ca;
}

// "VSFTPD on ::1", for the traces.
inline std::string Label(const Server& s) { return s.name + " on " + s.host; }

inline std::unique_ptr<NMFtp::TNMFTP> Client(const Server& s) {
    auto ftp = std::make_unique<NMFtp::TNMFTP>(nullptr);
    ftp->SetHost(s.host);
    ftp->SetPort(s.port);
    ftp->SetTimeOut(10000);
    ftp->SetUserID(Env("FTP_USER"));
    ftp->SetPassword(Env("FTP_PASS"));
    return ftp;
}

// The first reply line of a command, or the failing line it raised.
inline std::string Answer(NMFtp::TNMFTP& ftp, const std::string& command) {
    try {
        ftp.DoCommand(command);
        return ftp.LastReply();
    } catch (const NMFtp::FTPException& e) {
        return e.Message();
    }
}

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes of a fixed pseudo-random sequence: a lost, doubled or shifted block changes the copy.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Written so that the server's account may replace it.
inline void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
}

}  // namespace ftpservers
