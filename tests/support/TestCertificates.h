// The certificates that the build makes for the TLS tests (tests/support/make-test-certificates.sh).
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// The PEM file of a certificate, or of its key: TestCertificate("server"), TestCertificate("server", true).
// Names: ca, server (from ca, for localhost, 127.0.0.1 and ::1), selfsigned, expired, wronghost.
inline std::string TestCertificate(const std::string& name, bool key = false) {
    return std::string(ENVOI_TEST_TLS_DIR) + "/" + name + (key ? ".key" : ".pem");
}

// The SHA-256 fingerprint of selfsigned.pem as openssl prints it: "26:AC:...".
inline std::string SelfSignedFingerprint() {
    std::ifstream in(std::string(ENVOI_TEST_TLS_DIR) + "/selfsigned.sha256");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace testsupport
