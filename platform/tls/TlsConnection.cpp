// One TLS connection over a lower one, through a BIO of our own that calls the lower connection directly:
// no copy between the socket and the library, and "would block" passed through as the library's retry.
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/tls/TlsInternal.h"

namespace tls {

struct TConnection::Impl {
    std::shared_ptr<TContext> Context;
    TLower& Lower;
    SSL* Ssl = nullptr;
    Role Side;
    Sessions Reuse;
    std::string HostName;
    bool Strict;
    bool Done = false;  // handshake finished
    bool End = false;   // the peer's end was read
    bool Failed = false;
    bool EndSent = false;
    bool LowerEnded = false;
    bool LowerFailed = false;
    std::string Failure;
    // Certificate faults noted during the verification, the worst kept apart.
    bool Expired = false, NotYetValid = false, WrongHost = false, UnknownIssuer = false;
    std::string Invalid;
    // Plain text read ahead for Peek, served first by Take.
    std::vector<char> Plain;
    std::size_t Start = 0, Finish = 0;
    // Records written by the library and not yet taken by the lower connection, [OutStart, Out.size()).
    // Records are gathered here and handed down many at a time: one send for a run of records rather
    // than one for each 16 KiB record.
    std::vector<char> Out;
    std::size_t OutStart = 0;
    std::size_t OutPending() const { return Out.size() - OutStart; }
    // Hands gathered records to the lower connection until it takes no more. kFailed when it failed;
    // otherwise what is still gathered.
    int FlushOut();

    Impl(std::shared_ptr<TContext> C, TLower& L, Role S, std::string H, Sessions R, bool St)
        : Context(std::move(C)), Lower(L), Side(S), Reuse(R), HostName(std::move(H)), Strict(St) {}
    ~Impl() {
        if (Reuse == Sessions::Source) {
            std::lock_guard lock(Context->Internals().SessionLock);
            if (Context->Internals().Source == Ssl) Context->Internals().Source = nullptr;
        }
        if (Ssl) SSL_free(Ssl);
    }

    int Fail(const std::string& Text) {
        Failed = true;
        Failure = Text;
        return kFailed;
    }
    // The outcome of a library call that returned R <= 0.
    int Judge(int R, const char* During) {
        const int error = SSL_get_error(Ssl, R);
        switch (error) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                ERR_clear_error();
                return kWouldBlock;
            case SSL_ERROR_ZERO_RETURN:
                ERR_clear_error();
                End = true;
                return 0;
            default:
                break;
        }
        const std::string reason = LastErrorText();
        if (LowerFailed) return Fail("");  // the lower connection's own error tells it
        if (LowerEnded) {
            if (!Done) return Fail("Le serveur a fermé la connexion pendant la négociation TLS");
            // The stream ended without close_notify: for a transfer the data may be cut short.
            if (!Strict) {
                End = true;
                return 0;
            }
            return Fail("Connexion chiffrée interrompue sans fin TLS (close_notify) : données tronquées");
        }
        return Fail(std::string(During) + (reason.empty() ? "erreur inconnue" : reason));
    }
    int ReadSome(char* Out, int Length) {
        if (End) return 0;
        if (Failed) return kFailed;
        if (!Done) {
            const int h = Handshake();
            if (h != 1) return h;
        }
        ERR_clear_error();
        const int r = SSL_read(Ssl, Out, Length);
        return r > 0 ? r : Judge(r, "Erreur TLS : ");
    }
    int Handshake() {
        if (Done) return 1;
        if (Failed) return kFailed;
        ERR_clear_error();
        const int r = SSL_do_handshake(Ssl);
        if (r == 1) {
            Done = true;
            return 1;
        }
        return Judge(r, "Echec de la négociation TLS : ");
    }
    // Reads plain text ahead until Want bytes wait or nothing more comes now; > 0, or the last read's result.
    int Fill(std::size_t Want) {
        while (Finish - Start < Want) {
            if (Start == Finish) Start = Finish = 0;
            const std::size_t room = std::max<std::size_t>(Want - (Finish - Start), 16384);
            if (Plain.size() - Finish < room) {
                // Nothing to move down at the start (the buffer may not exist yet: memmove takes no null).
                if (Start > 0) std::memmove(Plain.data(), Plain.data() + Start, Finish - Start);
                Finish -= Start;
                Start = 0;
                if (Plain.size() - Finish < room) Plain.resize(Finish + room);
            }
            const int r = ReadSome(Plain.data() + Finish, static_cast<int>(Plain.size() - Finish));
            if (r <= 0) return r;
            Finish += static_cast<std::size_t>(r);
        }
        return 1;
    }
    void Note(int Error) {
        switch (Error) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
                Expired = true;
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                NotYetValid = true;
                break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                WrongHost = true;
                break;
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_CERT_UNTRUSTED:
                UnknownIssuer = true;
                break;
            default:
                if (Invalid.empty()) Invalid = X509_verify_cert_error_string(Error);
                break;
        }
    }
};

namespace {

int gSlot = -1;
std::once_flag gSlotOnce;
BIO_METHOD* gMethod = nullptr;
std::once_flag gMethodOnce;

TConnection::Impl* Owner(BIO* Bio) { return static_cast<TConnection::Impl*>(BIO_get_data(Bio)); }

int BioRead(BIO* Bio, char* Out, int Length) {
    TConnection::Impl* c = Owner(Bio);
    BIO_clear_retry_flags(Bio);
    const int n = c->Lower.Receive(Out, Length);
    if (n > 0) return n;
    if (n == 0) {
        c->LowerEnded = true;
        return 0;
    }
    if (n == kWouldBlock) {
        BIO_set_retry_read(Bio);
        return -1;
    }
    c->LowerFailed = true;
    return -1;
}

// Records are gathered (see Impl::Out) up to this much before the library is asked to wait.
constexpr std::size_t kOutGather = 256 * 1024;
// A bulk send makes room for a whole gathering at once, with room for the write that crosses kOutGather
// (a record, or a few): grown by doubling, the block would reach 512 KiB and, while it moved, hold both
// its old 256 KiB and its new copy.
constexpr std::size_t kOutRoom = kOutGather + 64 * 1024;
constexpr int kBulkSend = 16384;

int BioWrite(BIO* Bio, const char* In, int Length) {
    TConnection::Impl* c = Owner(Bio);
    BIO_clear_retry_flags(Bio);
    if (c->OutPending() >= kOutGather) {
        if (c->FlushOut() == kFailed) return -1;
        if (c->OutPending() >= kOutGather) {
            BIO_set_retry_write(Bio);
            return -1;
        }
    }
    if (c->OutStart > 0) {
        c->Out.erase(c->Out.begin(), c->Out.begin() + static_cast<std::ptrdiff_t>(c->OutStart));
        c->OutStart = 0;
    }
    c->Out.insert(c->Out.end(), In, In + Length);
    return Length;
}

long BioControl(BIO*, int Command, long, void*) { return Command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* Bio) {
    BIO_set_init(Bio, 1);
    return 1;
}

BIO_METHOD* Method() {
    std::call_once(gMethodOnce, [] {
        gMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lower connection");
        BIO_meth_set_read(gMethod, BioRead);
        BIO_meth_set_write(gMethod, BioWrite);
        BIO_meth_set_ctrl(gMethod, BioControl);
        BIO_meth_set_create(gMethod, BioCreate);
    });
    return gMethod;
}

int OnVerify(int Ok, X509_STORE_CTX* Store) {
    if (Ok) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* c = static_cast<TConnection::Impl*>(SSL_get_ex_data(ssl, ConnectionSlot()));
    if (c) c->Note(X509_STORE_CTX_get_error(Store));
    return 1;  // judged after the handshake
}

bool IsNumericAddress(const std::string& Host) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, Host.c_str(), scratch) == 1 || inet_pton(AF_INET6, Host.c_str(), scratch) == 1;
}

std::string TimeText(const ASN1_TIME* Time) {
    std::tm tm{};
    if (!Time || ASN1_TIME_to_tm(Time, &tm) != 1) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

std::string NameText(const X509_NAME* Name) {
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, Name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(std::max(0L, length)));
    BIO_free(out);
    return text;
}

}  // namespace

int TConnection::Impl::FlushOut() {
    while (OutPending() > 0) {
        const int n =
            Lower.Send(Out.data() + OutStart, static_cast<int>(std::min<std::size_t>(OutPending(), INT_MAX)));
        if (n == kWouldBlock) break;
        if (n <= 0) {
            LowerFailed = true;
            return kFailed;
        }
        OutStart += static_cast<std::size_t>(n);
    }
    if (OutPending() == 0) {
        Out.clear();
        OutStart = 0;
    }
    return static_cast<int>(std::min<std::size_t>(OutPending(), INT_MAX));
}

int ConnectionSlot() {
    std::call_once(gSlotOnce, [] { gSlot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return gSlot;
}

TConnection::TConnection(std::shared_ptr<TContext> Context, TLower& Lower, Role Side,
                         const std::string& HostName, Sessions Reuse, bool StrictEnd)
    : FImpl(std::make_unique<Impl>(std::move(Context), Lower, Side, HostName, Reuse, StrictEnd)) {
    Impl& c = *FImpl;
    c.Ssl = SSL_new(c.Context->Internals().Ctx);
    if (!c.Ssl) throw ETlsError("Impossible d'initialiser TLS : " + LastErrorText());
    SSL_set_ex_data(c.Ssl, ConnectionSlot(), &c);
    if (Reuse == Sessions::Source) {
        std::lock_guard lock(c.Context->Internals().SessionLock);
        c.Context->Internals().Source = c.Ssl;
    }
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, &c);
    SSL_set_bio(c.Ssl, bio, bio);
    if (Side == Role::Server) {
        SSL_set_accept_state(c.Ssl);
        return;
    }
    SSL_set_verify(c.Ssl, SSL_VERIFY_PEER, OnVerify);
    if (IsNumericAddress(HostName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.Ssl), HostName.c_str());
    } else if (!HostName.empty()) {
        SSL_set1_host(c.Ssl, HostName.c_str());
        SSL_set_tlsext_host_name(c.Ssl, HostName.c_str());
    }
    if (Reuse == Sessions::Resuming) {
        if (SSL_SESSION* session = c.Context->Internals().Take()) {
            SSL_set_session(c.Ssl, session);
            SSL_SESSION_free(session);
        }
    }
    SSL_set_connect_state(c.Ssl);
}

TConnection::~TConnection() = default;

int TConnection::Handshake() {
    Impl& c = *FImpl;
    const int r = c.Handshake();
    const int left = c.FlushOut();
    // Done only once this side's last handshake message has gone down. When the peer left as soon as
    // the handshake was over from its side (a server's session tickets then find the connection
    // closed), the next read or send tells it.
    if (left == kFailed) return r == 1 ? 1 : c.Fail("");
    return r == 1 && left > 0 ? kWouldBlock : r;
}
bool TConnection::HandshakeDone() const { return FImpl->Done; }

int TConnection::Peek(char* Buffer, int Length) {
    Impl& c = *FImpl;
    if (Length <= 0) return 0;
    const int r = c.Fill(static_cast<std::size_t>(Length));
    c.FlushOut();  // what reading made the library write (a key update's answer) goes down as well
    const std::size_t have = c.Finish - c.Start;
    if (have == 0) return r;
    const std::size_t n = std::min<std::size_t>(have, static_cast<std::size_t>(Length));
    std::memcpy(Buffer, c.Plain.data() + c.Start, n);
    return static_cast<int>(n);
}

int TConnection::Take(char* Buffer, int Length) {
    Impl& c = *FImpl;
    if (Length <= 0) return 0;
    std::size_t got = std::min<std::size_t>(c.Finish - c.Start, static_cast<std::size_t>(Length));
    // Nothing read ahead: the buffer may not even exist yet, and memcpy takes no null pointer.
    if (got > 0) std::memcpy(Buffer, c.Plain.data() + c.Start, got);
    c.Start += got;
    // Then straight from the library into the caller's buffer, until it is full or nothing more waits.
    int r = 1;
    while (got < static_cast<std::size_t>(Length)) {
        r = c.ReadSome(Buffer + got, static_cast<int>(Length - got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    c.FlushOut();
    return got > 0 ? static_cast<int>(got) : r;
}

int TConnection::Send(const char* Buffer, int Length) {
    Impl& c = *FImpl;
    if (Length <= 0) return 0;
    if (c.Failed) return kFailed;
    if (!c.Done) {
        const int h = c.Handshake();
        if (h != 1) return h;
    }
    // Records gathered by an earlier call go first; while many still wait, the caller waits too.
    if (c.FlushOut() == kFailed) return c.Fail("");
    if (c.OutPending() >= kOutGather) return kWouldBlock;
    if (Length >= kBulkSend && c.Out.capacity() < kOutRoom) c.Out.reserve(kOutRoom);
    // Record after record into the gathering buffer, then down in as few sends as the socket allows.
    int sent = 0;
    int outcome = kWouldBlock;
    while (sent < Length && c.OutPending() < kOutGather) {
        ERR_clear_error();
        const int r = SSL_write(c.Ssl, Buffer + sent, Length - sent);
        if (r <= 0) {
            outcome = c.Judge(r, "Erreur TLS : ");
            break;
        }
        sent += r;
    }
    if (outcome == kFailed) return kFailed;
    if (c.FlushOut() == kFailed) return c.Fail("");
    return sent > 0 ? sent : outcome;
}

int TConnection::SendEnd() {
    Impl& c = *FImpl;
    if (!c.EndSent) {
        if (c.Failed || !c.Done) return kFailed;
        ERR_clear_error();
        const int r = SSL_shutdown(c.Ssl);
        if (r < 0) {
            const int outcome = c.Judge(r, "Erreur TLS : ");
            if (outcome == kFailed || c.FlushOut() == kFailed) return kFailed;
            return outcome;
        }
        c.EndSent = true;
    }
    // Sent once it has gone down, with every record before it.
    const int left = c.FlushOut();
    if (left == kFailed) return c.Fail("");
    return left > 0 ? kWouldBlock : 1;
}

std::int64_t TConnection::Buffered() const {
    return static_cast<std::int64_t>(FImpl->Finish - FImpl->Start) +
           (FImpl->Ssl ? SSL_pending(FImpl->Ssl) : 0);
}
bool TConnection::EndSeen() const { return FImpl->End; }
std::int64_t TConnection::Unflushed() {
    const int left = FImpl->FlushOut();
    return left == kFailed ? -1 : left;
}
bool TConnection::LowerEnded() const { return FImpl->LowerEnded || FImpl->LowerFailed; }
bool TConnection::StrictEnd() const { return FImpl->Strict; }
const std::string& TConnection::FailureText() const { return FImpl->Failure; }
bool TConnection::Resumed() const { return FImpl->Done && SSL_session_reused(FImpl->Ssl) == 1; }

TCertificate TConnection::PeerCertificate() const {
    TCertificate info;
    X509* cert = SSL_get1_peer_certificate(FImpl->Ssl);
    if (!cert) return info;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned int i = 0; i < length; ++i) {
            if (i) info.Sha256 += ':';
            info.Sha256 += kHex[digest[i] >> 4];
            info.Sha256 += kHex[digest[i] & 15];
        }
    }
    info.Subject = NameText(X509_get_subject_name(cert));
    info.Issuer = NameText(X509_get_issuer_name(cert));
    info.ValidFrom = TimeText(X509_get0_notBefore(cert));
    info.ValidUntil = TimeText(X509_get0_notAfter(cert));
    const int size = i2d_X509(cert, nullptr);
    if (size > 0) {
        info.Der.resize(static_cast<std::size_t>(size));
        unsigned char* out = info.Der.data();
        i2d_X509(cert, &out);
    }
    X509_free(cert);
    return info;
}

TTrust TConnection::Trust() const {
    const Impl& c = *FImpl;
    if (c.Context->Internals().Verification == TVerification::Off) return TTrust::Trusted;
    if (!c.Invalid.empty()) return TTrust::Invalid;
    if (c.Expired || c.NotYetValid) return TTrust::Expired;
    if (c.WrongHost) return TTrust::WrongHost;
    if (c.UnknownIssuer) return TTrust::UnknownIssuer;
    return TTrust::Trusted;
}

std::string TConnection::TrustText() const {
    const Impl& c = *FImpl;
    switch (Trust()) {
        case TTrust::Invalid:
            return "certificat invalide (" + c.Invalid + ")";
        case TTrust::Expired: {
            const TCertificate info = PeerCertificate();
            return c.Expired ? "certificat expiré (valable jusqu'au " + info.ValidUntil + ")"
                             : "certificat pas encore valable (à partir du " + info.ValidFrom + ")";
        }
        case TTrust::WrongHost:
            return "certificat établi pour un autre nom que « " + c.HostName + " »";
        case TTrust::UnknownIssuer:
            return "certificat auto-signé ou d'une autorité inconnue";
        case TTrust::Trusted:
            break;
    }
    return "";
}

std::string TConnection::Version() const {
    std::string version = SSL_get_version(FImpl->Ssl);  // "TLSv1.3"
    if (version.rfind("TLSv", 0) == 0) version = "TLS " + version.substr(4);
    return version;
}

std::string TConnection::Description() const {
    std::string text = Version() + ", " + SSL_get_cipher_name(FImpl->Ssl);
    const int group = static_cast<int>(SSL_get_negotiated_group(FImpl->Ssl));
    if (group > 0) {
        const char* name = EC_curve_nid2nist(group);
        if (!name) name = OBJ_nid2sn(group);
        if (name) text += std::string(", ") + name;
    }
    return text;
}

}  // namespace tls
