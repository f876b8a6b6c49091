// TNMFTP over TLS (RFC 4217): "AUTH TLS" or TLS from the first byte, the server's certificate, "PBSZ 0" and
// "PROT P", TLS on every data connection, and the size check after an encrypted upload.
#include <charconv>

#include "net/ftp/FtpClient.h"

namespace NMFtp {

std::string TNMFTP::TlsDescription() const { return Tls() ? Tls()->Description() : std::string(); }

std::string TNMFTP::CertificateHost() const {
    return Psock::TNetAddress::WithoutBrackets(FProxy.empty() ? FHost : FProxy);
}

// Explicit TLS: "234 AUTH TLS successful" starts the handshake at once, on the bytes that follow the reply.
void TNMFTP::NegotiateTls() {
    if (FSecurity == secNone || FSecurity == secImplicitTLS) return;
    StatusMessage(1, "AUTH TLS");
    Exchange("AUTH TLS");
    FailIfClosed();
    if (FReplyCode == 234) {
        StartControlTls();
        return;
    }
    if (FSecurity == secTLSRequired) {
        // Nothing of the login has been sent, the user name included.
        TPowersock::Disconnect();
        FailLogin("Le serveur ne propose pas de connexion chiffrée (" + WithoutLineEnd(FLastReply) +
                  ") : aucun mot de passe n'a été envoyé");
    }
    StatusMessage(1, "Connexion NON chiffrée");
}

void TNMFTP::StartControlTls() {
    try {
        FTlsContext = tls::TContext::Client(FTlsOptions);
    } catch (const tls::ETlsError& e) {
        throw Psock::ESockError(e.what());
    }
    try {
        StartTls(FTlsContext, CertificateHost(), tls::TConnection::Sessions::Source, false);
        CheckCertificate();
    } catch (const Psock::EComponentDestroyed&) {
        throw;
    } catch (...) {
        // Nothing more is said to a server that failed the handshake or whose certificate is refused.
        if (FConnected) TPowersock::Disconnect();
        CallUser(OnConnectionFailed, this);
        throw;
    }
    StatusMessage(1, "Connexion chiffrée (" + Tls()->Description() + ")");
}

// A certificate that a trusted authority issued for this host is taken; one that no authority vouches for
// is the handler's to accept; a certificate for another name, expired or otherwise broken never is.
void TNMFTP::CheckCertificate() {
    const tls::TConnection& tls = *Tls();
    FServerCertificate = tls.PeerCertificate();
    const tls::TTrust trust = tls.Trust();
    if (trust == tls::TTrust::Trusted) return;
    const std::string problem = tls.TrustText();
    if (trust == tls::TTrust::UnknownIssuer && OnUnknownCertificate) {
        bool accept = false;
        CallUser(OnUnknownCertificate, FServerCertificate, problem, accept);
        if (accept) return;
    }
    throw Psock::ESockError("Certificat du serveur refusé : " + problem + " (empreinte SHA-256 " +
                            FServerCertificate.Sha256 + ")");
}

// "PBSZ 0" first ("503" answers the other order), then "PROT P": until it is accepted no file moves, since
// a server may carry the data in clear after a refusal.
void TNMFTP::ProtectData() {
    FDataProtected = false;
    if (!Encrypted()) return;
    for (const char* command : {"PBSZ 0", "PROT P"}) {
        StatusMessage(1, command);
        Exchange(command);
        FailIfClosed();
        if (!ReplyIn(Replies::Completion))
            FailLogin("Le serveur refuse de chiffrer les transferts (" + std::string(command) + " : " +
                      WithoutLineEnd(FLastReply) + ")");
    }
    FDataProtected = true;
}

// After the transfer command's preliminary reply: a handshake begun earlier hangs some servers. A data
// connection that did not resume the session showed a certificate of its own: it must be the one that the
// control connection showed, or another host answered on the data port.
void TNMFTP::SecureDataConnection() {
    if (!FDataProtected) return;
    FDataSocket->StartTls(FTlsContext, CertificateHost(), tls::TConnection::Sessions::Resuming, true);
    const tls::TConnection& data = *FDataSocket->Tls();
    if (!data.Resumed() && data.PeerCertificate().Der != FServerCertificate.Der)
        throw Psock::ESockError("Connexion de données refusée : son certificat n'est pas celui du serveur");
}

// "213 1048576". A server that does not tell the size ("502", "550") cannot be checked: said at level 1.
bool TNMFTP::VerifyStoredSize(const std::string& RemoteName, std::int64_t Expected, TCmdType Trans_Type) {
    if (!FDataProtected || FDataType != DataType::Binary) return true;
    Transaction("SIZE " + RemoteName);
    std::int64_t size = -1;
    if (FReplyCode == 213 && FLastReply.size() > 4) {
        // The digits right after "213 "; none, or more than a size can hold, tell nothing.
        const char* first = FLastReply.data() + 4;
        const auto [end, error] = std::from_chars(first, FLastReply.data() + FLastReply.size(), size);
        if (error != std::errc() || end == first || *first == '-') size = -1;
    }
    if (size < 0) {
        StatusMessage(1, "Taille sur le serveur non vérifiable : " + WithoutLineEnd(FLastReply));
        return true;
    }
    if (size == Expected) return true;
    FailureReport(Trans_Type, false,
                  "Fichier incomplet sur le serveur : " + std::to_string(size) + " octets sur " +
                      std::to_string(Expected) + " envoyés");
    return false;
}

}  // namespace NMFtp
