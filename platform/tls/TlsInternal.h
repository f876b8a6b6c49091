// What the two halves of the TLS layer share: the library's context and the session kept for resumption.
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
    // The latest session that a source connection received (a TLS 1.3 ticket comes after the handshake,
    // with the first bytes read), offered by the connections that resume it.
    std::mutex SessionLock;
    SSL_SESSION* Latest = nullptr;

    ~Impl() {
        if (Latest) SSL_SESSION_free(Latest);
        if (Ctx) SSL_CTX_free(Ctx);
    }
    void Keep(SSL_SESSION* Session) {
        std::lock_guard lock(SessionLock);
        if (Latest) SSL_SESSION_free(Latest);
        Latest = Session;
    }
    // A reference of the caller's own, or null.
    SSL_SESSION* Take() {
        std::lock_guard lock(SessionLock);
        if (Latest) SSL_SESSION_up_ref(Latest);
        return Latest;
    }
};

// The text of the library's last error on this thread ("wrong version number"), and the queue emptied.
std::string LastErrorText();

// Keeps the sessions of a connection that is its context's source of sessions.
int NewSessionCallback(SSL* Ssl, SSL_SESSION* Session);

// Index of the SSL object's slot that points to its TConnection::Impl.
int ConnectionSlot();

}  // namespace tls
