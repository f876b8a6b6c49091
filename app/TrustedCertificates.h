// The server certificates that the user chose to trust, one per server (host and port), kept in the
// user's settings so that the next connection to the same server takes the same certificate without
// asking. In $XDG_CONFIG_HOME/envoi-ftp/envoi-ftp.conf (~/.config/... by default):
//
//   [TrustedCertificates]
//   ftp.example.org%3A21\Sha256=3A:0F:...        the fingerprint that the user accepted
//   ftp.example.org%3A21\Subject=CN=ftp.example.org
//   ftp.example.org%3A21\Issuer=CN=ftp.example.org
//   ftp.example.org%3A21\ValidUntil=2027-12-12 19:32 UTC
//
// that is the key "TrustedCertificates/<host>:<port>/<field>", the host in lower case ("[::1]" for an IPv6
// address). The file is read anew at every look-up.
#pragma once

#include <optional>
#include <string>

#include "net/ftp/NMFtp.h"

class TTrustedCertificates {
  public:
    // The certificate remembered for the server, if any (only Sha256, Subject, Issuer and ValidUntil).
    static std::optional<NMFtp::TCertificateInfo> Find(const std::string& Host, int Port);
    // Trusts the certificate for the server from now on, in place of the one remembered before; false when
    // the settings file cannot be written.
    static bool Remember(const std::string& Host, int Port, const NMFtp::TCertificateInfo& Certificate);
    // The settings file.
    static std::string SettingsFile();
};
