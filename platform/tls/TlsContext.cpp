// TLS contexts: a client's trust store and kept session, a server's certificate.
#include <openssl/x509v3.h>

#include <cstdlib>

#include "platform/tls/TlsInternal.h"

namespace tls {

namespace {

// The key exchange offered first: P-256 is the one group that every server of this kind takes, so that
// offering it at once saves a round trip against those that take nothing else. The others follow.
const char* const kGroups = "P-256:X25519:P-384:P-521";

}  // namespace

std::string LastErrorText() {
    const unsigned long first = ERR_peek_error();
    std::string text;
    if (first != 0) {
        const char* reason = ERR_reason_error_string(first);
        text = reason ? reason : "erreur " + std::to_string(ERR_GET_REASON(first));
    }
    ERR_clear_error();
    return text;
}

// A context of the library for either side, TLS 1.2 at least.
std::unique_ptr<TContext::Impl> TContext::NewImpl(bool Client) {
    auto impl = std::make_unique<Impl>();
    impl->Client = Client;
    impl->Ctx = SSL_CTX_new(Client ? TLS_client_method() : TLS_server_method());
    if (!impl->Ctx) throw ETlsError("Impossible d'initialiser TLS : " + LastErrorText());
    SSL_CTX_set_min_proto_version(impl->Ctx, TLS1_2_VERSION);
    return impl;
}

TContext::TContext(std::unique_ptr<Impl> Value) : FImpl(std::move(Value)) {}
TContext::~TContext() = default;

std::shared_ptr<TContext> TContext::Client(const TOptions& Options) {
    auto impl = NewImpl(true);
    SSL_CTX* ctx = impl->Ctx;
    if (Options.MinVersion == TVersion::Tls13) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    impl->Verification = Options.Verification;
    SSL_CTX_set1_groups_list(ctx, kGroups);
    // Every certificate is judged after the handshake (TConnection::Trust), where the caller may ask its
    // user about an unknown one: the chain is verified here, each fault noted, none ends the handshake.
    // The system's authorities are looked up by hash in their folder when a chain needs one, as the
    // library's default folder holds them: reading the whole bundle file would cost some 25 ms a
    // connection. SSL_CERT_DIR overrides the folder, as it does for every program of the library.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    SSL_CTX_load_verify_dir(ctx, dir && *dir ? dir : X509_get_default_cert_dir());
    const std::string& caFile = Options.CAFile;
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
        throw ETlsError("Impossible de lire le fichier d'autorités de certification « " + caFile +
                        " » : " + LastErrorText());
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::shared_ptr<TContext>(new TContext(std::move(impl)));
}

std::shared_ptr<TContext> TContext::Server(const std::string& CertFile, const std::string& KeyFile,
                                           bool MaxVersion12) {
    auto impl = NewImpl(false);
    SSL_CTX* ctx = impl->Ctx;
    if (MaxVersion12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        throw ETlsError("Certificat ou clé illisible (" + CertFile + ") : " + LastErrorText());
    static const unsigned char kSessionContext[] = "envoi-ftp";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::shared_ptr<TContext>(new TContext(std::move(impl)));
}

}  // namespace tls
