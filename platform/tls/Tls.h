// TLS over any byte connection, in the non-blocking style of the sockets layer: every call returns at once,
// and one that needs bytes that have not come yet says so and is called again later. Nothing of the TLS
// library shows here: the components above use this header only.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tls {

// Results of the calls below and of a lower connection: a count of bytes (> 0), 0 for the end of the
// stream, or one of these.
constexpr int kWouldBlock = -1;  // nothing now: call again once the lower connection has news
constexpr int kFailed = -2;      // the connection is broken; FailureText() says why

// The connection beneath TLS: a socket, or an in-memory peer in the tests.
class TLower {
  public:
    virtual ~TLower() = default;
    virtual int Receive(char* Buffer, int Length) = 0;
    virtual int Send(const char* Buffer, int Length) = 0;
};

// A failure to set TLS up (a certificate or CA file that cannot be read, say).
class ETlsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a peer's certificate says of itself, for the user who decides whether to trust it.
struct TCertificate {
    std::string Sha256;      // "3A:0F:...": the fingerprint of the whole certificate
    std::string Subject;     // "CN=ftp.example.org,O=Example"
    std::string Issuer;
    std::string ValidFrom;   // "2026-12-12 19:32 UTC"
    std::string ValidUntil;
    std::vector<unsigned char> Der;  // the certificate itself, to compare with another
};

// The verdict on a client's peer certificate, the worst first. Only UnknownIssuer may be accepted by a user:
// a certificate for another name, out of its validity or otherwise broken never is.
enum class TTrust { Invalid, Expired, WrongHost, UnknownIssuer, Trusted };

// The lowest protocol version that a client accepts.
enum class TVersion { Tls12, Tls13 };

// How a client judges the server's certificate.
enum class TVerification {
    // The chain and the name are checked during the handshake, which goes on whatever they show: the
    // verdict (TConnection::Trust) is the caller's to act on.
    Checked,
    // No check: every certificate counts as Trusted. Only for a server known by other means (a test
    // server of one's own, say).
    Off,
};

// Everything a client's context is made of, passed whole from the settings to TContext::Client. A client
// certificate, when a server asks for one, goes here too.
struct TOptions {
    // A file of certificates (PEM) of authorities trusted besides the system's; empty: the system's only.
    std::string CAFile;
    TVersion MinVersion = TVersion::Tls12;
    TVerification Verification = TVerification::Checked;

    bool operator==(const TOptions&) const = default;
};

// Settings shared by several connections: for a client the trust store and the session that later
// connections resume (the data connections of an FTP session resume its control connection's); for a
// server its certificate.
class TContext {
  public:
    // A client that trusts the system's store plus, when not empty, the certificates of Options.CAFile.
    static std::shared_ptr<TContext> Client(const TOptions& Options);
    // A server with this certificate (PEM, chain allowed) and key. MaxVersion12 limits it to TLS 1.2.
    static std::shared_ptr<TContext> Server(const std::string& CertFile, const std::string& KeyFile,
                                            bool MaxVersion12 = false);
    ~TContext();
    TContext(const TContext&) = delete;
    TContext& operator=(const TContext&) = delete;

    struct Impl;
    Impl& Internals() { return *FImpl; }

  private:
    explicit TContext(std::unique_ptr<Impl> Value);
    static std::unique_ptr<Impl> NewImpl(bool Client);
    std::unique_ptr<Impl> FImpl;
};

// A Source connection (an FTP control connection) lends its session: a Resuming connection (a data
// connection) offers the source's current session, the one its latest ticket made, every time. (Keeping
// the tickets apart and spending each once fails: servers that require resumption differ in which
// tickets they take again.) At namespace level, so that a header can name it without this one.
enum class TSessions { Source, Resuming, None };

// One TLS connection over a lower one.
class TConnection {
  public:
    enum class Role { Client, Server };
    using Sessions = TSessions;
    // HostName: the name or numeric address that a client checks the certificate against (and names to
    // the server). StrictEnd: an end of the lower stream without the peer's close_notify is a failure (a
    // truncated transfer) rather than the end.
    TConnection(std::shared_ptr<TContext> Context, TLower& Lower, Role Side, const std::string& HostName,
                Sessions Reuse, bool StrictEnd);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // 1 once the handshake is done; kWouldBlock or kFailed.
    int Handshake();
    bool HandshakeDone() const;
    // Copies up to Length bytes of plain text and leaves them waiting.
    int Peek(char* Buffer, int Length);
    int Take(char* Buffer, int Length);
    int Send(const char* Buffer, int Length);
    // Sends close_notify: 1 once sent, kWouldBlock, kFailed. Reading goes on until the peer's end.
    int SendEnd();
    // Plain text that a Take finds without reading the lower connection.
    std::int64_t Buffered() const;
    // Records written but not yet taken by the lower connection (they are handed down many at a time),
    // after one more try to hand them down; -1 when the lower connection failed.
    std::int64_t Unflushed();
    // The peer's end was read (close_notify, or the lower stream's end where that counts as one).
    bool EndSeen() const;
    // The lower connection ended (closed or reset), with or without the peer's close_notify.
    bool LowerEnded() const;
    bool StrictEnd() const;
    const std::string& FailureText() const;

    // After the handshake.
    bool Resumed() const;
    TCertificate PeerCertificate() const;
    TTrust Trust() const;
    // Why the certificate is not trusted, in French ("certificat expiré le ..."); empty when it is.
    std::string TrustText() const;
    // "TLS 1.3, TLS_AES_256_GCM_SHA384, P-256".
    std::string Description() const;
    std::string Version() const;  // "TLS 1.3"

    struct Impl;

  private:
    std::unique_ptr<Impl> FImpl;
};

}  // namespace tls
