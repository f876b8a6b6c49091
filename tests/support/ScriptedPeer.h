#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tls {
class TContext;
}

namespace testsupport {

// A TCP server on 127.0.0.1 (or ::1, see Family) that plays a script, for tests of network clients.
//
// Steps are appended before Start() and then run in order on the peer's own thread. A step that fails
// records a human-readable message and ends the script. Every blocking step has a deadline (the step
// timeout, 5 s unless changed, or the step's own), and Stop() or the destructor interrupts any step at
// once, so a test can never hang on the peer.
//
// Sockets stay open when the script ends: only Close()/Reset() steps and Stop() close them, so the client
// sees end-of-stream exactly where the script puts it.
//
//   ScriptedPeer peer;
//   peer.Accept().Reply("220 ready").Expect("QUIT").Reply("221 bye").Close();
//   peer.Start();
//   ... run the client against peer.Port() ...
//   ASSERT_TRUE(peer.Wait(5000));
//   EXPECT_TRUE(peer.Ok()) << peer.FailureText();
class ScriptedPeer {
  public:
    // The loopback address a peer listens on: 127.0.0.1 or ::1. Its data listeners use the same one.
    enum class Family { kIPv4, kIPv6 };

    // Listens on an ephemeral port of 127.0.0.1. Throws std::runtime_error when it cannot.
    ScriptedPeer();
    // Listens on the given port of 127.0.0.1. Throws std::runtime_error when it cannot.
    explicit ScriptedPeer(uint16_t port);
    // Listens on the given port (0: an ephemeral one) of the family's loopback address.
    //   ScriptedPeer peer(ScriptedPeer::Family::kIPv6);  // on ::1
    explicit ScriptedPeer(Family family, uint16_t port = 0);
    ~ScriptedPeer();

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t Port() const { return port_; }
    Family GetFamily() const { return family_; }
    // The address the peer listens on, "127.0.0.1" or "::1" (no brackets).
    std::string Host() const;

    // A port of the family's loopback address that was free a moment ago and that nothing listens on.
    static uint16_t UnusedPort(Family family = Family::kIPv4);

    // Deadline of every step that takes no explicit one. Call before Start().
    ScriptedPeer& SetStepTimeout(int ms);

    // Script steps, run in the order they are added.
    ScriptedPeer& Accept();                          // accept the next connection; it becomes current
    ScriptedPeer& Expect(std::string line);          // read a line (CR LF or LF stripped), must equal
    ScriptedPeer& ExpectPrefix(std::string prefix);  // read a line, must start with prefix
    ScriptedPeer& Reply(std::string text);           // send text + CR LF
    ScriptedPeer& Send(std::string bytes);           // send raw bytes
    ScriptedPeer& SendInPieces(std::string bytes, size_t pieceSize, int delayMs);
    ScriptedPeer& Stall(int ms);                   // do nothing for ms
    ScriptedPeer& Close();                         // graceful close of the current connection
    ScriptedPeer& Reset();                         // abortive close: the client gets a reset
    ScriptedPeer& WaitForClose(int ms);            // discard input until the client closes; failure after ms
    ScriptedPeer& ReadBytes(size_t n, int ms);     // read exactly n bytes into Bytes()
    ScriptedPeer& Call(std::function<void()> fn);  // run fn on the peer thread
    // A server that has stopped answering: reads and discards lines (kept in Received()) until "QUIT",
    // which it answers with "221 Goodbye." before closing, or until the client closes the connection.
    // Fails after ms.
    ScriptedPeer& DiscardUntilQuit(int ms);

    // FTP data connections. One data connection at a time, apart from the control connections above; its
    // steps keep the same deadlines and are interrupted by Stop() like every other step.
    //
    //   passive:  peer.ExpectPasv().Expect("RETR f").Reply("150 go").DataAccept().DataSend("...").DataClose()
    //   active:   peer.ExpectPort().Expect("STOR f").Reply("150 go").DataConnect().DataReceiveAll(2000)
    // and with the commands of RFC 2428 (either family): ExpectEpsv() for ExpectPasv(), ExpectEprt() for
    // ExpectPort().
    static constexpr const char* kPortPlaceholder = "{p1,p2}";
    static constexpr const char* kEpsvPortPlaceholder = "{p}";
    ScriptedPeer& ExpectPasv();  // read "PASV", then ReplyPasv() with the usual 227 text
    // Opens a data listener on an ephemeral port of the peer's own address (closing one left open) and
    // sends `format` with kPortPlaceholder replaced by the port's high and low byte, "p1,p2".
    ScriptedPeer& ReplyPasv(std::string format = "227 Entering Passive Mode (127,0,0,1,{p1,p2})");
    // Reads "EPSV" (the exact line), then ReplyEpsv(format).
    ScriptedPeer& ExpectEpsv(std::string format = "229 Entering Extended Passive Mode (|||{p}|)");
    // ReplyPasv() for EPSV: the same data listener, and `format` with kEpsvPortPlaceholder replaced by the
    // port in decimal.
    ScriptedPeer& ReplyEpsv(std::string format = "229 Entering Extended Passive Mode (|||{p}|)");
    // Reads a line "PORT h1,h2,h3,h4,p1,p2", records the address (see ActiveAddress()) and sends `reply`
    // unless it is empty. A line that is not a well-formed PORT command fails the step.
    ScriptedPeer& ExpectPort(std::string reply = "200 PORT command successful");
    // The same for "EPRT <d>af<d>address<d>port<d>": any delimiter <d> from '!' to '~', af 1 with an IPv4
    // address or 2 with an IPv6 one, a port from 1 to 65535.
    ScriptedPeer& ExpectEprt(std::string reply = "200 EPRT command successful");
    // Both make the new connection the data connection, closing one left open.
    ScriptedPeer& DataAccept();   // passive: accept on the data listener, which is then closed
    ScriptedPeer& DataConnect();  // active: connect to the recorded address (127.0.0.1 or ::1 only)
    ScriptedPeer& DataSend(std::string bytes);
    // Reads until the client closes the data connection, into DataBytes(), and closes it too. A reset or
    // ms passing first fails the step (what came until then is in DataBytes() all the same).
    ScriptedPeer& DataReceiveAll(int ms);
    // DataReceiveAll for a slow link: reads at most bytesPerSecond, from a small receive buffer, so that
    // the client's own send queue holds what the link has not taken yet.
    ScriptedPeer& DataReceiveAllThrottled(size_t bytesPerSecond, int ms);
    // The same for an upload that the client cuts short: its close or its reset ends the step.
    ScriptedPeer& DataReceiveUntilCut(size_t bytesPerSecond, int ms);
    // Sends the bytes at the given pace, in pieces of 4 KiB (a slow link), within the step's deadline.
    ScriptedPeer& DataSendThrottled(std::string bytes, size_t bytesPerSecond);
    // Sends `piece` again and again until the client closes or resets the data connection (the step
    // succeeds) or ms pass (it fails: the client kept reading).
    ScriptedPeer& DataStream(std::string piece, int ms);
    // Another host's connection to the recorded PORT address (127.0.0.1), made from `source` (an address
    // of 127/8): the client must close it at once, within ms, without sending a byte on it.
    ScriptedPeer& StrangerConnect(std::string source, int ms);
    // Reads at least n bytes of the data connection into DataBytes() and leaves the rest unread.
    ScriptedPeer& DataReadBytes(size_t n, int ms);
    ScriptedPeer& DataClose();  // graceful close of the data connection (under TLS: without close_notify)
    ScriptedPeer& DataReset();  // abortive close: the client gets a reset

    // FTP over TLS, the peer in the server's role (platform/tls). Once a connection's handshake is done,
    // every step that reads or writes it goes through TLS: Expect and Reply after StartTls(), the data
    // steps after DataStartTls(). Under TLS, DataReceiveAll() also requires the client's close_notify
    // (a stream that ends without it fails the step) and answers it with its own before closing.
    //
    //   explicit: peer.Accept().Reply("220 ready").Expect("AUTH TLS").Reply("234 go").StartTls()...
    //   implicit: peer.Accept().StartTls().Reply("220 ready")...
    //   data:     ...Reply("150 go").DataAccept().DataStartTls().DataSend("...").DataEndTls()
    //
    // The server's certificate and key (PEM files); maxTls12 keeps the peer at TLS 1.2. Call before
    // Start(). Throws tls::ETlsError when the files cannot be used.
    ScriptedPeer& UseTls(const std::string& certFile, const std::string& keyFile, bool maxTls12 = false);
    // The handshake on the current connection.
    ScriptedPeer& StartTls();
    // Reads the start of the client's ClientHello and refuses it: a fatal handshake_failure alert (alert),
    // or no word at all; then closes the connection.
    ScriptedPeer& HandshakeRefuse(bool alert);
    // New TLS settings from this step on, with other certificate files when given: the sessions issued
    // before can no longer be resumed.
    ScriptedPeer& RenewTls(std::string certFile = "", std::string keyFile = "");
    // The handshake on the data connection; whether the client resumed the control connection's session
    // is kept (DataResumed()). requireResumption: as a server that requires it, a data connection that
    // did not resume gets "522 SSL connection failed: session reuse required" on the control connection
    // and is closed (the step succeeds: the script goes on with the control connection).
    ScriptedPeer& DataStartTls(bool requireResumption = false);
    ScriptedPeer& DataHandshakeRefuse(bool alert);  // HandshakeRefuse() on the data connection
    ScriptedPeer& DataEndTls();                     // close_notify, then a graceful close
    // Sends bytes through TLS with their last record cut in the middle, then closes: a truncated stream.
    ScriptedPeer& DataSendTruncated(std::string bytes);
    // Sends bytes as they are, outside any record, into the TLS stream of the data connection.
    ScriptedPeer& DataSendGarbage(std::string bytes);
    // A genuine fatal alert (bad_record_mac, encrypted as the session's records are) in the middle of
    // the data connection's stream, then the connection closed.
    ScriptedPeer& DataSendAlert();

    struct Address {
        std::string host;  // as inet_ntop() writes it: "127.0.0.1", "::1"
        uint16_t port = 0;
    };

    void Start();
    // True once the script has ended, whether it ran to the end or stopped at a failure.
    bool Wait(int timeoutMs);
    // Interrupts the script, closes every socket and joins the thread. Call from the owning thread.
    void Stop();

    std::vector<std::string> Received() const;  // every line read by the Expect... steps, matched or not
    std::vector<std::string> Failures() const;
    std::string FailureText() const;  // failures, or where a script that has not ended is
    std::string Bytes() const;        // everything read by ReadBytes steps, in order
    std::string DataBytes() const;    // everything read by DataReceiveAll steps, in order
    uint16_t PasvPort() const;        // the port of the last data listener (PASV or EPSV), 0 before any
    Address ActiveAddress() const;    // the address of the last PORT or EPRT command, empty before any
    bool Ok() const;                  // the script ran to its end without a failure
    // One entry per DataStartTls(): whether the client resumed the session there.
    std::vector<bool> DataResumed() const;

  private:
    ScriptedPeer& DataReceiveThrottled(const char* step, size_t bytesPerSecond, int ms, bool resetEnds);
    using Clock = std::chrono::steady_clock;

    // The TLS session of a connection and the socket beneath it (defined in ScriptedPeer.cpp).
    struct TlsLink;

    // An accepted connection and the bytes read from it that no step has consumed yet (plain text under
    // TLS).
    struct Connection {
        int fd = -1;
        std::string pending;
        std::shared_ptr<TlsLink> tls;  // set once StartTls()/DataStartTls() began
    };

    enum class Io { kOk, kEof, kError, kTimeout, kStopped };

    // A step returns false to end the script, after recording why with Fail().
    struct Step {
        std::string name;
        std::function<bool()> run;
    };

    ScriptedPeer& Add(std::string name, std::function<bool()> run);
    ScriptedPeer& AddExpect(std::string want, bool prefixOnly);
    ScriptedPeer& AddSend(std::string name, std::string bytes);
    ScriptedPeer& AddDataListener(std::string name, std::string format, bool pasv);
    ScriptedPeer& AddActive(std::string name, std::string reply, bool eprt);
    ScriptedPeer& AddHandshakeRefuse(std::string name, bool data, bool alert);
    void Run();
    bool Fail(const std::string& what);
    std::string Describe(Io status) const;
    Clock::time_point StepDeadline() const;
    Connection* Current();
    Connection* Data();  // the open data connection, or nullptr

    // Blocking helpers for steps. Each gives up at its deadline and returns kStopped on Stop(), so new
    // steps (data connections, for instance) get the same guarantees by building on them.
    Io WaitFor(int fd, short events, Clock::time_point deadline);  // fd < 0: just sleep
    Io ReadMore(Connection& c, Clock::time_point deadline);
    Io ReadLine(Connection& c, std::string& line, Clock::time_point deadline);
    Io WriteAll(Connection& c, std::string_view bytes, Clock::time_point deadline);  // through TLS, if any
    Io WriteRaw(Connection& c, std::string_view bytes, Clock::time_point deadline);  // to the socket itself
    static void CloseConnection(Connection& c, bool reset);
    // TLS: the handshake as the server (strictEnd: an end without close_notify is a failure), the wait for
    // the socket in the direction the TLS layer asked for, close_notify, and the failure of a TLS call.
    Io TlsHandshake(Connection& c, bool strictEnd, Clock::time_point deadline);
    Io TlsWait(Connection& c, Clock::time_point deadline);
    Io TlsEnd(Connection& c, Clock::time_point deadline);
    Io TlsFailure(Connection& c);

    void Listen(uint16_t port);

    Family family_ = Family::kIPv4;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};  // self-pipe: Stop() writes to it to wake every wait
    int step_timeout_ms_ = 5000;
    std::vector<Step> steps_;

    // Owned by the peer thread while it runs.
    std::vector<Connection> connections_;  // all accepted connections, closed by Stop()
    int data_listen_fd_ = -1;              // passive data listener, closed by DataAccept() and Stop()
    Connection data_;                      // the data connection, closed by its steps and Stop()
    int current_ = -1;
    int last_errno_ = 0;
    std::string tls_failure_;  // what the TLS layer said when last_errno_ is EPROTO
    std::shared_ptr<tls::TContext> tls_context_;
    std::string tls_cert_, tls_key_;
    bool tls12_ = false;

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> step_index_{0};

    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool started_ = false;
    bool ended_ = false;
    bool completed_ = false;
    std::vector<std::string> received_;
    std::vector<std::string> failures_;
    std::string bytes_;
    std::string data_bytes_;
    uint16_t pasv_port_ = 0;
    Address active_address_;
    std::vector<bool> data_resumed_;
};

}  // namespace testsupport
