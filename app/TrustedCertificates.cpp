/*
 * Stores the certificate that the user trusts for each server in the user's settings file, and
 * reads it back, under keys built from the host in normalised form and the port. Find and Remember
 * each open the file anew, so a certificate written by Remember is seen by the next Find without
 * any state kept between calls.
 */
#include "app/TrustedCertificates.h"

#include <algorithm>

#include "platform/vcl/IniFiles.h"

namespace {

constexpr char kSection[] = "TrustedCertificates";

// "ftp.example.org:21", "[::1]:2121": one key per server whatever way its address was written.
std::string ServerKey(const std::string& Host, int Port) {
    std::string host = Host;
    // Brackets are stripped and ASCII letters lowered, then any host holding a colon is bracketed
    // again: "[::1]" and "::1" both give "[::1]:2121", and "FTP.Example.org" gives
    // "ftp.example.org:21".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(Port);
}

}  // namespace

std::string TTrustedCertificates::SettingsFile() { return vcl::UserSettingsFile("envoi-ftp"); }

std::optional<NMFtp::TCertificateInfo> TTrustedCertificates::Find(const std::string& Host, int Port) {
    const vcl::TIniFile settings(SettingsFile());
    const std::string server = ServerKey(Host, Port) + "/";
    NMFtp::TCertificateInfo info;
    info.Sha256 = settings.ReadString(kSection, server + "Sha256", "");
    // An empty or absent fingerprint means no entry for the server; the other fields are read only
    // after it is found.
    if (info.Sha256.empty()) return std::nullopt;
    info.Subject = settings.ReadString(kSection, server + "Subject", "");
    info.Issuer = settings.ReadString(kSection, server + "Issuer", "");
    info.ValidUntil = settings.ReadString(kSection, server + "ValidUntil", "");
    return info;
}

bool TTrustedCertificates::Remember(const std::string& Host, int Port,
                                    const NMFtp::TCertificateInfo& Certificate) {
    vcl::TIniFile settings(SettingsFile());
    const std::string server = ServerKey(Host, Port) + "/";
    settings.WriteString(kSection, server + "Sha256", Certificate.Sha256);
    settings.WriteString(kSection, server + "Subject", Certificate.Subject);
    settings.WriteString(kSection, server + "Issuer", Certificate.Issuer);
    settings.WriteString(kSection, server + "ValidUntil", Certificate.ValidUntil);
    // The four keys replace those written before for the same server; the result tells whether the
    // file could be saved.
    return settings.UpdateFile();
}
