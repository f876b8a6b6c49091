// What the two halves of the TLS layer share: the library's context and the connection whose session others
// resume.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

#include "platform/tls/Tls.h"

namespace tls {

struct TContext::Impl {
    SSL_CTX* Ctx = nullptr;
    bool Client = true;
    TVerification Verification = TVerification::Checked;
    // The connection whose session later connections resume (an FTP control connection), null when it
    // is gone.
    SSL* Source = nullptr;

    ~Impl() {
        if (Ctx) SSL_CTX_free(Ctx);
    }
    // The source connection's current session, a reference of the caller's own; null when none.
    SSL_SESSION* Take() {
        std::lock_guard lock(SessionLock);
        return Source ? SSL_get1_session(Source) : nullptr;
    }
    std::mutex SessionLock;
};

// The text of the library's last error on this thread ("wrong version number"), and the queue emptied.
std::string LastErrorText();

// Index of the SSL object's slot that points to its TConnection::Impl.
int ConnectionSlot();

}  // namespace tls
