/*
 * Runs a scripted TCP server on the loopback address for tests: steps are queued by chained calls,
 * then Start() runs them in order on a thread of their own, and Run() stops at the first step that
 * fails. The steps accept control connections, read and check lines, send replies, open FTP data
 * connections (passive listeners for PASV/EPSV, active connects to the PORT/EPRT address), and
 * wrap sockets in TLS through TlsLink, which keeps every socket non-blocking. All waits go through
 * WaitFor(), which also watches a self-pipe, so Stop() can end any wait at once. What the script
 * received, its failures and the addresses it learned are kept under mutex_, so the test thread
 * can read them while the script runs or after it.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/tls/Tls.h"

namespace testsupport {

// The TLS session of a connection over its non-blocking socket: "would block" goes up to the TLS layer,
// which is called again once poll() says that the socket is ready in the direction it last wanted.
struct ScriptedPeer::TlsLink final : tls::TLower {
    // Borrows the connection's descriptor and never closes it; CloseConnection() closes it after
    // dropping the link.
    explicit TlsLink(int socket) : fd(socket) {}

    int fd;
    std::string inbox;               // served before the socket: bytes read before TLS began, or injected
    std::string* capture = nullptr;  // when set, what TLS writes is kept here instead of being sent
    bool wantWrite = false;          // the last socket call that would block was a send
    int error = 0;                   // errno of the socket call that failed
    std::unique_ptr<tls::TConnection> session;  // last: it goes first, before what it reads from

    // Bytes already in the inbox are served first, so plain-text reads that ran into the
    // ClientHello still reach the handshake. EINTR is retried. A would-block clears wantWrite so
    // that TlsWait() polls for input. Any other errno is kept in `error` for TlsFailure(). A
    // recv() result of 0 (the peer's close) goes up unchanged as 0.
    int Receive(char* buffer, int length) override {
        if (!inbox.empty()) {
            const size_t n = std::min(inbox.size(), static_cast<size_t>(length));
            std::memcpy(buffer, inbox.data(), n);
            inbox.erase(0, n);
            return static_cast<int>(n);
        }
        for (;;) {
            const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
            if (n >= 0) return static_cast<int>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wantWrite = false;
                return tls::kWouldBlock;
            }
            error = errno;
            return tls::kFailed;
        }
    }

    // With `capture` set, TLS records are collected and nothing reaches the socket;
    // DataSendTruncated() uses this to get the records before it cuts them. MSG_NOSIGNAL turns a
    // write to a closed peer into EPIPE, where it would otherwise raise SIGPIPE and end the test
    // process.
    int Send(const char* buffer, int length) override {
        if (capture) {
            capture->append(buffer, static_cast<size_t>(length));
            return length;
        }
        for (;;) {
            const ssize_t n = send(fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
            if (n >= 0) return static_cast<int>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Set so that TlsWait() polls for POLLOUT before the TLS layer is called again.
                wantWrite = true;
                return tls::kWouldBlock;
            }
            error = errno;
            return tls::kFailed;
        }
    }
};

namespace {

// ReadLine() fails with EMSGSIZE once more than this many bytes are pending without a line feed,
// so a client that never ends its line cannot grow the buffer without bound.
constexpr size_t kMaxLine = 64 * 1024;

// strerror(errno) is read here, so the error must be built before any later call (such as Stop())
// can change errno; Listen() builds it first for this reason.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error("ScriptedPeer: " + what + ": " + std::strerror(errno));
}

using Family = ScriptedPeer::Family;

int Domain(Family family) { return family == Family::kIPv6 ? AF_INET6 : AF_INET; }

// An IPv4 or IPv6 address and port, for bind() and connect().
struct SocketAddress {
    // Large enough for either family; `length` holds the size of the structure actually filled in,
    // and bind()/connect() are given that length.
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `port` is in host byte order and stored with htons(). Port 0 lets bind() pick a free port, which
// LocalPort() reads back afterwards.
SocketAddress LoopbackAddress(Family family, uint16_t port) {
    SocketAddress out;
    if (family == Family::kIPv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        out.length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        out.length = sizeof *in;
    }
    return out;
}

// Reads back the port the kernel chose after a bind() to port 0, in host byte order.
uint16_t LocalPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw SystemError("getsockname");
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

// The arguments of "PORT h1,h2,h3,h4,p1,p2": six numbers from 0 to 255, nothing else.
std::optional<ScriptedPeer::Address> ParsePort(std::string_view args) {
    int numbers[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t start = pos;
        int value = 0;
        while (pos < args.size() && args[pos] >= '0' && args[pos] <= '9' && pos - start < 3)
            value = value * 10 + (args[pos++] - '0');
        const bool separated = i < 5 ? pos < args.size() && args[pos] == ',' : pos == args.size();
        if (pos == start || value > 255 || !separated) return std::nullopt;
        numbers[i] = value;
        ++pos;
    }
    // The host is rebuilt from the numbers, so a field written as "010" comes back as "10".
    return ScriptedPeer::Address{std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                                     std::to_string(numbers[2]) + "." + std::to_string(numbers[3]),
                                 static_cast<uint16_t>(numbers[4] * 256 + numbers[5])};
}

// The arguments of "EPRT <d>af<d>address<d>port<d>" (RFC 2428): the first character is the delimiter,
// af 1 goes with an IPv4 address and 2 with an IPv6 one, the port is a decimal from 1 to 65535. The host
// comes back as inet_ntop() writes it.
std::optional<ScriptedPeer::Address> ParseEprt(std::string_view args) {
    // The delimiter must be a printable ASCII character other than the space (codes 33 to 126).
    if (args.empty() || args[0] < '!' || args[0] > '~') return std::nullopt;
    const char delimiter = args[0];
    std::vector<std::string_view> fields;
    for (size_t pos = 1; pos < args.size();) {
        const size_t end = args.find(delimiter, pos);
        if (end == std::string_view::npos) return std::nullopt;  // no closing delimiter
        fields.push_back(args.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() != 3) return std::nullopt;
    int domain = 0;
    if (fields[0] == "1") {
        domain = AF_INET;
    } else if (fields[0] == "2") {
        domain = AF_INET6;
    } else {
        return std::nullopt;
    }
    // The buffer is sized for the larger, IPv6, form. The round trip through inet_pton() and
    // inet_ntop() writes the address in canonical form, so "::0001" comes back as "::1", which is
    // the text DataConnect() compares against.
    unsigned char binary[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(domain, std::string(fields[1]).c_str(), binary) != 1 ||
        inet_ntop(domain, binary, text, sizeof text) == nullptr)
        return std::nullopt;
    const std::string_view port = fields[2];
    // At most five digits, so `value` stays far below the range of long before the range check.
    // "00021" is accepted as 21, and 0 is rejected.
    if (port.empty() || port.size() > 5) return std::nullopt;
    long value = 0;
    for (const char ch : port) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return ScriptedPeer::Address{text, static_cast<uint16_t>(value)};
}

// Quotes bytes for a message, escaping control characters and cutting long payloads short.
std::string Quote(std::string_view s, size_t limit = 80) {
    // Used for step names and failure messages. For example "a\r\n" becomes "a\r\n" written with
    // backslash escapes inside quotes. `limit` counts input bytes: with the default 80, a 100-byte
    // input shows its first 80 bytes followed by "... (100 bytes)".
    std::string out = "\"";
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        const auto ch = static_cast<unsigned char>(s[i]);
        if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[ch >> 4];
            out += kHex[ch & 0xf];
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += '"';
    if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

}  // namespace

// Every constructor listens at once, so Port() is known before any step runs; with port 0 the
// kernel picks the port.
ScriptedPeer::ScriptedPeer() { Listen(0); }

ScriptedPeer::ScriptedPeer(uint16_t port) { Listen(port); }

ScriptedPeer::ScriptedPeer(Family family, uint16_t port) : family_(family) { Listen(port); }

ScriptedPeer::~ScriptedPeer() { Stop(); }

// The wake pipe is made first because WaitFor() and Stop() use it. When a later call fails, Stop()
// closes what is already open before the throw, since a constructor that throws never runs the
// destructor. SO_REUSEADDR lets a fixed port be bound again while earlier connections on it are
// still in TIME_WAIT.
void ScriptedPeer::Listen(uint16_t port) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw SystemError("pipe2");
    listen_fd_ = socket(Domain(family_), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        const auto error = SystemError("socket");
        Stop();
        throw error;
    }
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const SocketAddress addr = LoopbackAddress(family_, port);
    if (bind(listen_fd_, addr.get(), addr.length) != 0 || listen(listen_fd_, 8) != 0) {
        // Built before Stop() so that the message carries the errno of bind() or listen(), not one
        // left by the close() calls in Stop().
        const auto error = SystemError("cannot listen on " + Host() + " port " + std::to_string(port));
        Stop();
        throw error;
    }
    port_ = LocalPort(listen_fd_);
}

std::string ScriptedPeer::Host() const { return family_ == Family::kIPv6 ? "::1" : "127.0.0.1"; }

// Binds a socket to port 0 to learn a port that is free right now, then closes it; once this
// returns, nothing keeps that port reserved.
uint16_t ScriptedPeer::UnusedPort(Family family) {
    const int fd = socket(Domain(family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SystemError("socket");
    const SocketAddress addr = LoopbackAddress(family, 0);
    if (bind(fd, addr.get(), addr.length) != 0) {
        const auto error = SystemError("bind");
        close(fd);
        throw error;
    }
    const uint16_t port = LocalPort(fd);
    close(fd);
    return port;
}

// StepDeadline() reads this value when each step runs, so the value in effect is the one set
// before Run() reaches that step. Steps that take their own `ms` do not use it.
ScriptedPeer& ScriptedPeer::SetStepTimeout(int ms) {
    step_timeout_ms_ = ms;
    return *this;
}

// ---- Steps ----

ScriptedPeer& ScriptedPeer::Add(std::string name, std::function<bool()> run) {
    // Only stores the step, and returning *this lets calls be chained. Run() walks steps_ on its
    // own thread without the mutex, so every step is added before Start().
    steps_.push_back({std::move(name), std::move(run)});
    return *this;
}

ScriptedPeer& ScriptedPeer::Accept() {
    // Each accepted connection is appended and becomes the current one. Earlier connections stay
    // in connections_ and are closed only by Close(), Reset() or Stop().
    return Add("Accept()", [this] {
        const auto deadline = StepDeadline();
        for (;;) {
            const Io ready = WaitFor(listen_fd_, POLLIN, deadline);
            if (ready != Io::kOk) return Fail("waiting for a connection: " + Describe(ready));
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                // Replies are small and often timed; do not let Nagle hold them back.
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // The fields are the descriptor, the pending unread bytes and the TLS link, which
                // stays null until StartTls().
                connections_.push_back({fd, {}, nullptr});
                current_ = static_cast<int>(connections_.size()) - 1;
                return true;
            }
            // The pending connection may have gone away between poll() and accept(): wait again.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                last_errno_ = errno;
                return Fail("accept: " + Describe(Io::kError));
            }
        }
    });
}

ScriptedPeer& ScriptedPeer::Expect(std::string line) { return AddExpect(std::move(line), false); }

ScriptedPeer& ScriptedPeer::ExpectPrefix(std::string prefix) { return AddExpect(std::move(prefix), true); }

ScriptedPeer& ScriptedPeer::AddExpect(std::string want, bool prefixOnly) {
    // The line is recorded in received_ before it is compared, so Received() shows it even when it
    // does not match.
    std::string name = (prefixOnly ? "ExpectPrefix(" : "Expect(") + Quote(want) + ")";
    return Add(std::move(name), [this, want = std::move(want), prefixOnly] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        std::string line;
        const Io status = ReadLine(*c, line, StepDeadline());
        if (status != Io::kOk) {
            // Shows what was read without a line end, such as a command that the client cut off
            // before it closed.
            const std::string partial = c->pending.empty() ? "" : " after partial line " + Quote(c->pending);
            return Fail("reading a line: " + Describe(status) + partial);
        }
        {
            std::lock_guard lock(mutex_);
            received_.push_back(line);
        }
        const bool match = prefixOnly ? line.starts_with(want) : line == want;
        // Returns true on a match; otherwise Fail() records the line and returns false.
        return match || Fail("got " + Quote(line));
    });
}

ScriptedPeer& ScriptedPeer::Reply(std::string text) {
    // Appends CR LF to `text`; Send() writes its bytes exactly as given.
    std::string name = "Reply(" + Quote(text) + ")";
    return AddSend(std::move(name), text + "\r\n");
}

ScriptedPeer& ScriptedPeer::Send(std::string bytes) {
    std::string name = "Send(" + Quote(bytes) + ")";
    return AddSend(std::move(name), std::move(bytes));
}

ScriptedPeer& ScriptedPeer::AddSend(std::string name, std::string bytes) {
    return Add(std::move(name), [this, bytes = std::move(bytes)] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        const Io status = WriteAll(*c, bytes, StepDeadline());
        return status == Io::kOk || Fail("sending: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::SendInPieces(std::string bytes, size_t pieceSize, int delayMs) {
    // For example, "220 Hi\r\n" with pieceSize 3 is sent as "220", " Hi" and "\r\n", with delayMs
    // between pieces. Each piece gets a new step deadline of its own.
    pieceSize = std::max<size_t>(pieceSize, 1);
    std::string name = "SendInPieces(" + Quote(bytes) + ", " + std::to_string(pieceSize) + ", " +
                       std::to_string(delayMs) + ")";
    return Add(std::move(name), [this, bytes = std::move(bytes), pieceSize, delayMs] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        for (size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
            if (offset > 0) {
                // WaitFor() with no descriptor is a sleep that Stop() can break; only kTimeout
                // means the full delay passed.
                const Io slept = WaitFor(-1, 0, Clock::now() + std::chrono::milliseconds(delayMs));
                if (slept != Io::kTimeout) return Fail(Describe(slept));
            }
            const std::string_view piece = std::string_view(bytes).substr(offset, pieceSize);
            const Io status = WriteAll(*c, piece, StepDeadline());
            if (status != Io::kOk)
                return Fail("sending at offset " + std::to_string(offset) + ": " + Describe(status));
        }
        return true;
    });
}

ScriptedPeer& ScriptedPeer::Stall(int ms) {
    return Add("Stall(" + std::to_string(ms) + ")", [this, ms] {
        // Same interruptible sleep: anything but kTimeout means Stop() cut it short or poll()
        // failed.
        const Io slept = WaitFor(-1, 0, Clock::now() + std::chrono::milliseconds(ms));
        return slept == Io::kTimeout || Fail(Describe(slept));
    });
}

ScriptedPeer& ScriptedPeer::Close() {
    // Sends a FIN. The connection stays in connections_ with fd -1, so Current() returns null and
    // later steps fail with "no open connection" until the next Accept().
    return Add("Close()", [this] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        CloseConnection(*c, false);
        return true;
    });
}

ScriptedPeer& ScriptedPeer::Reset() {
    // Like Close(), but CloseConnection() ends it with a reset in place of a FIN.
    return Add("Reset()", [this] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        CloseConnection(*c, true);
        return true;
    });
}

ScriptedPeer& ScriptedPeer::WaitForClose(int ms) {
    // Anything the client sends during the wait is thrown away unrecorded. Both an orderly end
    // (kEof) and an error such as a reset count as the client closing.
    return Add("WaitForClose(" + std::to_string(ms) + ")", [this, ms] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            c->pending.clear();
            // Checked here as well: a client that keeps sending would keep ReadMore() from timing out.
            const Io status = Clock::now() < deadline ? ReadMore(*c, deadline) : Io::kTimeout;
            if (status == Io::kEof || status == Io::kError) return true;
            if (status == Io::kTimeout) return Fail("the client did not close the connection");
            if (status == Io::kStopped) return Fail(Describe(status));
        }
    });
}

ScriptedPeer& ScriptedPeer::ReadBytes(size_t n, int ms) {
    // Collects until at least n bytes are pending, then moves exactly n to bytes_. For example,
    // with 10 bytes pending and n = 4, four go to bytes_ and six stay for later Expect() steps.
    return Add("ReadBytes(" + std::to_string(n) + ", " + std::to_string(ms) + ")", [this, n, ms] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (c->pending.size() < n) {
            const Io status = ReadMore(*c, deadline);
            if (status != Io::kOk) {
                return Fail("got " + std::to_string(c->pending.size()) + " bytes: " + Describe(status));
            }
        }
        std::lock_guard lock(mutex_);
        bytes_.append(c->pending, 0, n);
        c->pending.erase(0, n);
        return true;
    });
}

ScriptedPeer& ScriptedPeer::Call(std::function<void()> fn) {
    // Runs `fn` on the script's thread at this point of the script; if it throws, Run() catches
    // the exception and records it as a failure.
    return Add("Call()", [fn = std::move(fn)] {
        fn();
        return true;
    });
}

ScriptedPeer& ScriptedPeer::DiscardUntilQuit(int ms) {
    // Every line is recorded and skipped until one starts with "QUIT", which is answered with "221
    // Goodbye." before the connection is closed. A client that closes or resets without QUIT also
    // ends the step with success. While sending the 221, kError also counts as success, because
    // the client may already be gone.
    return Add("DiscardUntilQuit(" + std::to_string(ms) + ")", [this, ms] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::string line;
            const Io status = ReadLine(*c, line, deadline);
            if (status == Io::kEof || status == Io::kError) {
                CloseConnection(*c, false);
                return true;
            }
            if (status != Io::kOk) return Fail("waiting for QUIT: " + Describe(status));
            {
                std::lock_guard lock(mutex_);
                received_.push_back(line);
            }
            if (line.starts_with("QUIT")) {
                const Io sent = WriteAll(*c, "221 Goodbye.\r\n", deadline);
                CloseConnection(*c, false);
                return sent == Io::kOk || sent == Io::kError || Fail("sending: " + Describe(sent));
            }
        }
    });
}

// ---- FTP data connections ----

ScriptedPeer& ScriptedPeer::ExpectPasv() {
    // Two steps: the PASV line must come first, then the listener is opened and its port is
    // announced.
    Expect("PASV");
    return ReplyPasv();
}

ScriptedPeer& ScriptedPeer::ReplyPasv(std::string format) {
    std::string name = "ReplyPasv(" + Quote(format) + ")";
    return AddDataListener(std::move(name), std::move(format), true);
}

ScriptedPeer& ScriptedPeer::ExpectEpsv(std::string format) {
    Expect("EPSV");
    return ReplyEpsv(std::move(format));
}

ScriptedPeer& ScriptedPeer::ReplyEpsv(std::string format) {
    std::string name = "ReplyEpsv(" + Quote(format) + ")";
    return AddDataListener(std::move(name), std::move(format), false);
}

// The data listener of PASV (pasv) or EPSV, and the reply naming its port.
ScriptedPeer& ScriptedPeer::AddDataListener(std::string name, std::string format, bool pasv) {
    // Any earlier data listener is closed, so only the port in the newest reply can be reached.
    // The first placeholder in `format` is replaced: port 50000 becomes "195,80" for PASV
    // (195*256+80 = 50000) and "50000" for EPSV. A format without a placeholder is sent unchanged.
    // The port is also published through PasvPort().
    return Add(std::move(name), [this, format = std::move(format), pasv] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        if (data_listen_fd_ >= 0) close(data_listen_fd_);
        // On the peer's own address, as a server opens it beside the control connection.
        data_listen_fd_ = socket(Domain(family_), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const SocketAddress addr = LoopbackAddress(family_, 0);
        if (data_listen_fd_ < 0 || bind(data_listen_fd_, addr.get(), addr.length) != 0 ||
            listen(data_listen_fd_, 1) != 0) {
            // The errno of whichever call failed first, since the conditions stop at the first
            // failure.
            last_errno_ = errno;
            return Fail("opening the data listener: " + Describe(Io::kError));
        }
        const uint16_t port = LocalPort(data_listen_fd_);
        {
            std::lock_guard lock(mutex_);
            pasv_port_ = port;
        }
        std::string text = format;
        const std::string_view placeholder = pasv ? kPortPlaceholder : kEpsvPortPlaceholder;
        const size_t at = text.find(placeholder);
        if (at != std::string::npos) {
            text.replace(
                at, placeholder.size(),
                pasv ? std::to_string(port / 256) + "," + std::to_string(port % 256) : std::to_string(port));
        }
        const Io status = WriteAll(*c, text + "\r\n", StepDeadline());
        return status == Io::kOk || Fail("sending: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::ExpectPort(std::string reply) {
    std::string name = "ExpectPort(" + Quote(reply) + ")";
    return AddActive(std::move(name), std::move(reply), false);
}

ScriptedPeer& ScriptedPeer::ExpectEprt(std::string reply) {
    std::string name = "ExpectEprt(" + Quote(reply) + ")";
    return AddActive(std::move(name), std::move(reply), true);
}

ScriptedPeer& ScriptedPeer::AddActive(std::string name, std::string reply, bool eprt) {
    // Reads one line, which must start with the verb, and stores the parsed address for
    // DataConnect() and StrangerConnect(). With an empty `reply` nothing is sent, so a later step
    // can send its own reply, for example after DataConnect().
    return Add(std::move(name), [this, reply = std::move(reply), eprt] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        std::string line;
        const Io status = ReadLine(*c, line, StepDeadline());
        if (status != Io::kOk) return Fail("reading a line: " + Describe(status));
        {
            std::lock_guard lock(mutex_);
            received_.push_back(line);
        }
        const std::string_view verb = eprt ? "EPRT " : "PORT ";
        if (!line.starts_with(verb)) return Fail("got " + Quote(line));
        const std::string_view args = std::string_view(line).substr(verb.size());
        const std::optional<Address> address = eprt ? ParseEprt(args) : ParsePort(args);
        // Shows the verb without its trailing space, "PORT" or "EPRT".
        if (!address) return Fail("malformed " + std::string(verb.substr(0, 4)) + " command " + Quote(line));
        {
            std::lock_guard lock(mutex_);
            active_address_ = *address;
        }
        if (reply.empty()) return true;
        const Io sent = WriteAll(*c, reply + "\r\n", StepDeadline());
        return sent == Io::kOk || Fail("sending: " + Describe(sent));
    });
}

ScriptedPeer& ScriptedPeer::DataAccept() {
    // Takes exactly one connection and then closes the listener, so a second connect attempt to
    // that port is refused. An older data connection that is still open is closed first.
    return Add("DataAccept()", [this] {
        if (data_listen_fd_ < 0) return Fail("no data listener: ReplyEpsv() or ReplyPasv() first");
        const auto deadline = StepDeadline();
        for (;;) {
            const Io ready = WaitFor(data_listen_fd_, POLLIN, deadline);
            if (ready != Io::kOk) return Fail("waiting for the data connection: " + Describe(ready));
            const int fd = accept4(data_listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (data_.fd >= 0) CloseConnection(data_, false);
                data_ = {fd, {}, nullptr};
                // One connection per listener, as a server does: a second attempt is refused.
                close(data_listen_fd_);
                data_listen_fd_ = -1;
                return true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                last_errno_ = errno;
                return Fail("accept: " + Describe(Io::kError));
            }
        }
    });
}

ScriptedPeer& ScriptedPeer::DataConnect() {
    // Connects to the address of the last PORT/EPRT. The socket is non-blocking, so EINPROGRESS is
    // the normal result; completion is waited for with POLLOUT and then read from SO_ERROR.
    return Add("DataConnect()", [this] {
        const Address to = ActiveAddress();
        if (to.port == 0) return Fail("no PORT or EPRT address: ExpectPort() or ExpectEprt() first");
        // Traffic stays on this machine whatever the client announced.
        if (to.host != "127.0.0.1" && to.host != "::1") return Fail("refusing to connect to " + to.host);
        const Family family = to.host == "::1" ? Family::kIPv6 : Family::kIPv4;
        const int fd = socket(Domain(family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_errno_ = errno;
            return Fail("socket: " + Describe(Io::kError));
        }
        // data_ takes the descriptor before connect(), so each failure path can close it through
        // CloseConnection().
        if (data_.fd >= 0) CloseConnection(data_, false);
        data_ = {fd, {}, nullptr};
        const SocketAddress addr = LoopbackAddress(family, to.port);
        if (connect(fd, addr.get(), addr.length) != 0 && errno != EINPROGRESS) {
            last_errno_ = errno;
            CloseConnection(data_, false);
            return Fail("connecting to port " + std::to_string(to.port) + ": " + Describe(Io::kError));
        }
        const Io ready = WaitFor(fd, POLLOUT, StepDeadline());
        int error = 0;
        socklen_t len = sizeof error;
        if (ready == Io::kOk && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return true;
        // When poll() reports the socket ready but SO_ERROR is set, that error (for example
        // ECONNREFUSED) becomes the message; on a timeout or a stop, Describe() reports that
        // status in its place.
        last_errno_ = error;
        CloseConnection(data_, false);
        return Fail("connecting to port " + std::to_string(to.port) + ": " +
                    Describe(ready == Io::kOk ? Io::kError : ready));
    });
}

ScriptedPeer& ScriptedPeer::DataSend(std::string bytes) {
    std::string name = "DataSend(" + Quote(bytes) + ")";
    return Add(std::move(name), [this, bytes = std::move(bytes)] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        const Io status = WriteAll(*c, bytes, StepDeadline());
        return status == Io::kOk || Fail("sending: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::DataReceiveAll(int ms) {
    // Reads until the client ends the data connection and passes everything to DataBytes(), even
    // when the step fails. Only an end counts as success; running out of time or an error is a
    // failure.
    return Add("DataReceiveAll(" + std::to_string(ms) + ")", [this, ms] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        Io status = Io::kOk;
        while (status == Io::kOk) {
            // Checked here as well: a client that keeps sending would keep ReadMore() from timing out.
            status = Clock::now() < deadline ? ReadMore(*c, deadline) : Io::kTimeout;
        }
        const size_t got = c->pending.size();
        {
            std::lock_guard lock(mutex_);
            data_bytes_ += c->pending;
        }
        c->pending.clear();
        if (status != Io::kEof) {
            return Fail(
                "got " + std::to_string(got) + " bytes, then " +
                (status == Io::kTimeout ? "the client did not close the data connection" : Describe(status)));
        }
        // Under TLS the end read was the client's close_notify (an end without it failed above): answered.
        if (c->tls) TlsEnd(*c, StepDeadline());
        CloseConnection(*c, false);
        return true;
    });
}

ScriptedPeer& ScriptedPeer::DataSendThrottled(std::string bytes, size_t bytesPerSecond) {
    // Paces the bytes: a piece may leave no sooner than start + sent/rate. For example, 10000
    // bytes at 4096 B/s go out as 4096 bytes at 0 s, 4096 at 1 s and 1808 at 2 s. The deadline is
    // taken once, so the whole transfer must fit in one step timeout.
    bytesPerSecond = std::max<size_t>(bytesPerSecond, 1);
    std::string name = "DataSendThrottled(" + std::to_string(bytes.size()) + " bytes, " +
                       std::to_string(bytesPerSecond) + ")";
    return Add(std::move(name), [this, bytes = std::move(bytes), bytesPerSecond] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        const auto start = Clock::now();
        const auto deadline = StepDeadline();
        for (size_t sent = 0; sent < bytes.size();) {
            // The link's pace: these bytes may not leave sooner than this.
            const auto due = start + std::chrono::microseconds(sent * 1000000 / bytesPerSecond);
            if (due > Clock::now()) {
                const Io slept = WaitFor(-1, 0, std::min(due, deadline));
                if (slept != Io::kTimeout) return Fail(Describe(slept));
            }
            if (Clock::now() >= deadline)
                return Fail("sent " + std::to_string(sent) + " bytes by the deadline");
            const size_t piece = std::min<size_t>(4096, bytes.size() - sent);
            const Io status = WriteAll(*c, bytes.substr(sent, piece), deadline);
            if (status != Io::kOk) return Fail("sending: " + Describe(status));
            sent += piece;
        }
        return true;
    });
}

ScriptedPeer& ScriptedPeer::DataReceiveAllThrottled(size_t bytesPerSecond, int ms) {
    return DataReceiveThrottled("DataReceiveAllThrottled", bytesPerSecond, ms, false);
}

ScriptedPeer& ScriptedPeer::DataReceiveUntilCut(size_t bytesPerSecond, int ms) {
    return DataReceiveThrottled("DataReceiveUntilCut", bytesPerSecond, ms, true);
}

ScriptedPeer& ScriptedPeer::DataReceiveThrottled(const char* step, size_t bytesPerSecond, int ms,
                                                 bool resetEnds) {
    // A rate of 0 is raised to 1 so that the pacing division never divides by zero; the same holds
    // in DataSendThrottled().
    bytesPerSecond = std::max<size_t>(bytesPerSecond, 1);
    return Add(std::string(step) + "(" + std::to_string(bytesPerSecond) + ", " + std::to_string(ms) + ")",
               [this, bytesPerSecond, ms, resetEnds] {
                   Connection* c = Data();
                   if (c == nullptr) return Fail("no open data connection");
                   const int small = 16384;
                   // A small receive buffer makes the slow reading reach the client's sender
                   // sooner, where a large kernel buffer would absorb it.
                   setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                   const auto start = Clock::now();
                   const auto deadline = start + std::chrono::milliseconds(ms);
                   size_t got = 0;
                   Io status = Io::kOk;
                   // Before each read, waits until the bytes so far are due: at 1000 B/s, after
                   // 4096 bytes the next read waits until 4.096 s after the start. Each ReadMore()
                   // returns after a single chunk, so the pace is kept chunk by chunk. Leaving the
                   // loop still with kOk means the deadline came before the client closed.
                   while (status == Io::kOk && Clock::now() < deadline) {
                       // The link's pace: the bytes so far may not have come sooner than this.
                       const auto due = start + std::chrono::microseconds(got * 1000000 / bytesPerSecond);
                       if (due > Clock::now()) {
                           const Io slept = WaitFor(-1, 0, std::min(due, deadline));
                           if (slept != Io::kTimeout) return Fail(Describe(slept));
                       }
                       status = ReadMore(*c, deadline);
                       got += c->pending.size();
                       // Held until the end of this pass of the loop, so the test thread can read
                       // DataBytes() between chunks.
                       std::lock_guard lock(mutex_);
                       data_bytes_ += c->pending;
                       c->pending.clear();
                   }
                   // With resetEnds (DataReceiveUntilCut) an error such as a reset also counts as
                   // the client ending the transfer.
                   if (status != Io::kEof && !(resetEnds && status == Io::kError))
                       return Fail("got " + std::to_string(got) + " bytes, then " +
                                   (status == Io::kOk ? "the client did not close the data connection"
                                                      : Describe(status)));
                   CloseConnection(*c, false);
                   return true;
               });
}

ScriptedPeer& ScriptedPeer::DataStream(std::string piece, int ms) {
    // Writes `piece` again and again until the client closes its side, which shows up as a write
    // error; the step then ends with a reset. A write that times out while the client is not
    // reading simply loops; reaching the deadline is a failure.
    return Add("DataStream(" + Quote(piece) + ", " + std::to_string(ms) + ")", [this, piece, ms] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            const Io status = WriteAll(*c, piece, deadline);
            if (status == Io::kError) {  // the client closed its side
                CloseConnection(*c, true);
                return true;
            }
            if (status != Io::kOk && status != Io::kTimeout) return Fail(Describe(status));
        }
        return Fail("the client kept reading for " + std::to_string(ms) + " ms");
    });
}

ScriptedPeer& ScriptedPeer::StrangerConnect(std::string source, int ms) {
    // Connects to the announced PORT address from another source address, to check that the client
    // refuses the stranger. Binding to `source` relies on every address in 127/8 being a loopback
    // address. The connect is blocking; only the reads afterwards are non-blocking.
    return Add("StrangerConnect(" + source + ", " + std::to_string(ms) + ")", [this, source, ms] {
        const Address to = ActiveAddress();
        if (to.port == 0) return Fail("no PORT address: ExpectPort() first");
        if (to.host != "127.0.0.1") return Fail("refusing to connect to " + to.host);
        if (source.rfind("127.", 0) != 0) return Fail("a stranger comes from 127/8 only");
        Connection stranger{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), {}, nullptr};
        if (stranger.fd < 0) return Fail("socket: " + std::string(std::strerror(errno)));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        const SocketAddress addr = LoopbackAddress(Family::kIPv4, to.port);
        if (bind(stranger.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            connect(stranger.fd, addr.get(), addr.length) != 0) {
            const std::string why = std::strerror(errno);
            CloseConnection(stranger, true);
            return Fail("the stranger could not connect: " + why);
        }
        fcntl(stranger.fd, F_SETFL, O_NONBLOCK);
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        Io status = Io::kOk;
        while (status == Io::kOk) status = ReadMore(stranger, deadline);
        const size_t got = stranger.pending.size();
        CloseConnection(stranger, true);
        if (got > 0) return Fail("the stranger got " + std::to_string(got) + " bytes");
        if (status == Io::kEof || status == Io::kError) return true;
        return Fail("the client did not close the stranger's connection: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::DataReadBytes(size_t n, int ms) {
    // Unlike ReadBytes(), every pending byte moves to data_bytes_, even beyond n.
    return Add("DataReadBytes(" + std::to_string(n) + ", " + std::to_string(ms) + ")", [this, n, ms] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (c->pending.size() < n) {
            const Io status = ReadMore(*c, deadline);
            if (status != Io::kOk)
                return Fail("got " + std::to_string(c->pending.size()) + " bytes: " + Describe(status));
        }
        std::lock_guard lock(mutex_);
        data_bytes_ += c->pending;
        c->pending.clear();
        return true;
    });
}

ScriptedPeer& ScriptedPeer::DataClose() {
    // Graceful end of the data connection; Data() returns null afterwards.
    return Add("DataClose()", [this] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        CloseConnection(*c, false);
        return true;
    });
}

ScriptedPeer& ScriptedPeer::DataReset() {
    // Same as DataClose(), ended with a reset.
    return Add("DataReset()", [this] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        CloseConnection(*c, true);
        return true;
    });
}

// ---- TLS ----

ScriptedPeer& ScriptedPeer::UseTls(const std::string& certFile, const std::string& keyFile, bool maxTls12) {
    // Not a step: this runs at once on the calling thread, before Start(). The file names and the
    // version cap are kept so that RenewTls() can reuse them.
    tls_context_ = tls::TContext::Server(certFile, keyFile, maxTls12);
    tls_cert_ = certFile;
    tls_key_ = keyFile;
    tls12_ = maxTls12;
    return *this;
}

ScriptedPeer& ScriptedPeer::StartTls() {
    // Upgrades the current control connection, typically after the reply to the client's AUTH;
    // plain bytes already read become the first input of the handshake.
    return Add("StartTls()", [this] {
        Connection* c = Current();
        if (c == nullptr) return Fail("no open connection");
        if (!tls_context_) return Fail("no certificate: UseTls() first");
        const Io status = TlsHandshake(*c, false, StepDeadline());
        return status == Io::kOk || Fail("TLS handshake: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::HandshakeRefuse(bool alert) {
    return AddHandshakeRefuse(std::string("HandshakeRefuse(") + (alert ? "alert" : "close") + ")", false,
                              alert);
}

ScriptedPeer& ScriptedPeer::DataHandshakeRefuse(bool alert) {
    return AddHandshakeRefuse(std::string("DataHandshakeRefuse(") + (alert ? "alert" : "close") + ")", true,
                              alert);
}

ScriptedPeer& ScriptedPeer::AddHandshakeRefuse(std::string name, bool data, bool alert) {
    // Waits for the 5-byte record header and checks its first byte, then drops the rest of the
    // ClientHello and closes, sending the alert first when `alert` is set. While sending the
    // alert, kError also counts as success, because the client may already have hung up.
    return Add(std::move(name), [this, data, alert] {
        Connection* c = data ? Data() : Current();
        if (c == nullptr) return Fail(data ? "no open data connection" : "no open connection");
        if (c->tls) return Fail("TLS already started on this connection");
        const auto deadline = StepDeadline();
        // A TLS record header: a handshake record (22), its version and length.
        while (c->pending.size() < 5) {
            const Io status = ReadMore(*c, deadline);
            if (status != Io::kOk) return Fail("waiting for the ClientHello: " + Describe(status));
        }
        if (c->pending[0] != '\x16') return Fail("no ClientHello: got " + Quote(c->pending));
        // The rest of the ClientHello is dropped unread; CloseConnection() drains whatever is
        // still in the socket.
        c->pending.clear();
        Io sent = Io::kOk;
        if (alert) {
            // A plain alert record: fatal (2), handshake_failure (40).
            static constexpr char kAlert[] = {'\x15', '\x03', '\x03', '\x00', '\x02', '\x02', '\x28'};
            sent = WriteAll(*c, std::string_view(kAlert, sizeof kAlert), deadline);
        }
        CloseConnection(*c, false);
        return sent == Io::kOk || sent == Io::kError || Fail("sending the alert: " + Describe(sent));
    });
}

ScriptedPeer& ScriptedPeer::RenewTls(std::string certFile, std::string keyFile) {
    // Runs as a step, so handshakes that come later in the script use the new context. An empty
    // argument keeps the file given to UseTls(), and the version cap stays the same.
    return Add("RenewTls(" + certFile + ")", [this, certFile, keyFile] {
        if (!tls_context_) return Fail("no certificate: UseTls() first");
        tls_context_ = tls::TContext::Server(certFile.empty() ? tls_cert_ : certFile,
                                             keyFile.empty() ? tls_key_ : keyFile, tls12_);
        return true;
    });
}

ScriptedPeer& ScriptedPeer::DataStartTls(bool requireResumption) {
    return Add(std::string("DataStartTls(") + (requireResumption ? "resumption required" : "") + ")",
               [this, requireResumption] {
                   Connection* c = Data();
                   if (c == nullptr) return Fail("no open data connection");
                   if (!tls_context_) return Fail("no certificate: UseTls() first");
                   const Io status = TlsHandshake(*c, true, StepDeadline());
                   if (status != Io::kOk) return Fail("TLS handshake: " + Describe(status));
                   const bool resumed = c->tls->session->Resumed();
                   {
                       std::lock_guard lock(mutex_);
                       data_resumed_.push_back(resumed);
                   }
                   if (resumed || !requireResumption) return true;
                   CloseConnection(*c, false);
                   Connection* control = Current();
                   if (control == nullptr) return Fail("no control connection for the 522 reply");
                   const Io sent = WriteAll(*control, "522 SSL connection failed: session reuse required\r\n",
                                            StepDeadline());
                   return sent == Io::kOk || Fail("sending 522: " + Describe(sent));
               });
}

ScriptedPeer& ScriptedPeer::DataEndTls() {
    // Sends close_notify, then closes; the connection is closed even when sending failed.
    return Add("DataEndTls()", [this] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        if (!c->tls) return Fail("no TLS on the data connection");
        const Io status = TlsEnd(*c, StepDeadline());
        CloseConnection(*c, false);
        return status == Io::kOk || Fail("sending close_notify: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::DataSendTruncated(std::string bytes) {
    std::string name = "DataSendTruncated(" + Quote(bytes) + ")";
    // Collects the TLS records in memory, then sends everything before the last record plus that
    // record's 5-byte header and half its body, bypassing TLS, and closes with a FIN without
    // close_notify. For example, records of 37 and 29 bytes (66 in all) give last = 37 and cut =
    // 37 + 5 + (66-37-5)/2 = 54.
    return Add(std::move(name), [this, bytes = std::move(bytes)] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        if (!c->tls || bytes.empty()) return Fail("needs TLS on the data connection and some bytes");
        // The records are made in memory, then sent but the second half of the last one.
        std::string records;
        c->tls->capture = &records;
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = c->tls->session->Send(bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        c->tls->capture = nullptr;
        if (done < bytes.size()) return Fail("TLS refused the bytes: " + Describe(TlsFailure(*c)));
        size_t last = 0;
        // Steps from header to header using the two length bytes of each 5-byte record header; the
        // loop stops when no full header is left, and `last` holds the start of the final record.
        for (size_t at = 0; at + 5 <= records.size();) {
            last = at;
            at += 5 + (static_cast<unsigned char>(records[at + 3]) << 8 |
                       static_cast<unsigned char>(records[at + 4]));
        }
        const size_t cut = last + 5 + (records.size() - last - 5) / 2;
        const Io status = WriteRaw(*c, std::string_view(records).substr(0, cut), StepDeadline());
        CloseConnection(*c, false);
        return status == Io::kOk || Fail("sending: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::DataSendGarbage(std::string bytes) {
    // Written past TLS even on a TLS connection, so the client finds bytes that are not TLS
    // records in its stream.
    std::string name = "DataSendGarbage(" + Quote(bytes) + ")";
    return Add(std::move(name), [this, bytes = std::move(bytes)] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        const Io status = WriteRaw(*c, bytes, StepDeadline());
        return status == Io::kOk || Fail("sending: " + Describe(status));
    });
}

ScriptedPeer& ScriptedPeer::DataSendAlert() {
    return Add("DataSendAlert()", [this] {
        Connection* c = Data();
        if (c == nullptr) return Fail("no open data connection");
        if (!c->tls) return Fail("no TLS on the data connection");
        // A record that cannot be decrypted, slipped in before what the client sent: the TLS layer answers
        // it as any server does, with a fatal alert, and the session is over.
        c->tls->inbox = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a') + c->tls->inbox;
        char buffer[4096];
        int n = 1;
        // Calls Take() up to 64 times while it keeps returning data; the step succeeds only if the
        // TLS layer ends with kFailed.
        for (int i = 0; i < 64 && n > 0; ++i) n = c->tls->session->Take(buffer, sizeof buffer);
        CloseConnection(*c, false);
        return n == tls::kFailed || Fail("the TLS layer took the bad record");
    });
}

std::vector<bool> ScriptedPeer::DataResumed() const {
    // One entry for each DataStartTls(), in the order they ran.
    std::lock_guard lock(mutex_);
    return data_resumed_;
}

// ---- Running ----

void ScriptedPeer::Start() {
    {
        // Starts only once, and does nothing when the listener is gone (Listen() failed, or Stop()
        // already ran).
        std::lock_guard lock(mutex_);
        if (started_ || listen_fd_ < 0) return;
        started_ = true;
    }
    thread_ = std::thread([this] { Run(); });
}

void ScriptedPeer::Run() {
    // Stops at the first step that returns false. When Stop() was called, the next step is not run
    // but recorded as interrupted. Exceptions from steps become failures, so the thread never ends
    // by throwing.
    bool ok = true;
    for (size_t i = 0; ok && i < steps_.size(); ++i) {
        step_index_ = i;
        try {
            ok = stopping_ ? Fail(Describe(Io::kStopped)) : steps_[i].run();
        } catch (const std::exception& e) {
            ok = Fail(std::string("exception: ") + e.what());
        } catch (...) {
            ok = Fail("unknown exception");
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    completed_ = ok;
    ended_cv_.notify_all();
}

bool ScriptedPeer::Wait(int timeoutMs) {
    // Returns false when the script never started or did not end in time. True only says that
    // Run() ended; Ok() tells whether it succeeded.
    std::unique_lock lock(mutex_);
    if (!started_) return false;
    return ended_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended_; });
}

void ScriptedPeer::Stop() {
    // Sets the flag, wakes any wait through the pipe, joins the thread and only then closes the
    // descriptors, so the script's thread never uses a closed one. A second call finds every
    // descriptor at -1 and the thread already joined.
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char byte = 1;
        // The pipe is never drained, so it stays readable and every later wait returns at once too.
        [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (Connection& c : connections_) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }
    for (int* fd : {&data_.fd, &data_listen_fd_, &listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::vector<std::string> ScriptedPeer::Received() const {
    // Like the other getters below, returns a copy made under the lock, so the test thread may
    // call it while the script runs.
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedPeer::Failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::string ScriptedPeer::FailureText() const {
    // Lists the failures, then where the script stands. For example, "step 3 Expect(...): got ..."
    // followed by "script still running at step 4 Reply(...)" after a wait that timed out.
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& failure : failures_) text += failure + "\n";
    if (!started_) {
        text += "script not started\n";
    } else if (!ended_) {
        const size_t i = step_index_;
        text += "script still running at step " + std::to_string(i + 1) + " " +
                (i < steps_.size() ? steps_[i].name : "?") + "\n";
    }
    return text;
}

std::string ScriptedPeer::Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::string ScriptedPeer::DataBytes() const {
    std::lock_guard lock(mutex_);
    return data_bytes_;
}

uint16_t ScriptedPeer::PasvPort() const {
    std::lock_guard lock(mutex_);
    return pasv_port_;
}

ScriptedPeer::Address ScriptedPeer::ActiveAddress() const {
    std::lock_guard lock(mutex_);
    return active_address_;
}

bool ScriptedPeer::Ok() const {
    // True only when Run() ended, every step returned true and no failure was recorded.
    std::lock_guard lock(mutex_);
    return ended_ && completed_ && failures_.empty();
}

bool ScriptedPeer::Fail(const std::string& what) {
    // Always returns false, so a step can end with `condition || Fail(...)`. Steps are numbered
    // from 1, for example "step 2 Expect(...): got ...".
    const size_t i = step_index_;
    const std::string step = i < steps_.size() ? steps_[i].name : "?";
    std::lock_guard lock(mutex_);
    failures_.push_back("step " + std::to_string(i + 1) + " " + step + ": " + what);
    return false;
}

std::string ScriptedPeer::Describe(Io status) const {
    // kError is described from last_errno_, which the helpers set before they return it; EPROTO
    // with a TLS message shows the TLS layer's own text.
    switch (status) {
        case Io::kOk:
            return "ok";
        case Io::kEof:
            return "connection closed by the client";
        case Io::kError:
            if (last_errno_ == EPROTO && !tls_failure_.empty()) return "TLS: " + tls_failure_;
            return std::strerror(last_errno_);
        case Io::kTimeout:
            return "timed out";
        case Io::kStopped:
            return "interrupted by Stop()";
    }
    return "?";
}

ScriptedPeer::Clock::time_point ScriptedPeer::StepDeadline() const {
    // A new deadline from now each time it is called; most steps take it once at their start.
    return Clock::now() + std::chrono::milliseconds(step_timeout_ms_);
}

ScriptedPeer::Connection* ScriptedPeer::Current() {
    // Null before the first Accept(), and after the current connection has been closed.
    if (current_ < 0 || connections_[current_].fd < 0) return nullptr;
    return &connections_[current_];
}

ScriptedPeer::Connection* ScriptedPeer::Data() { return data_.fd >= 0 ? &data_ : nullptr; }

// ---- Blocking helpers ----

ScriptedPeer::Io ScriptedPeer::WaitFor(int fd, short events, Clock::time_point deadline) {
    // Polls the wake pipe and, when fd >= 0, the descriptor; with fd -1 it is a sleep that Stop()
    // can break. The rest of the time is rounded up, so poll() is never given 0 before the
    // deadline. kTimeout comes only after a poll with timeout 0 that found nothing. Any revents
    // (POLLHUP, POLLERR included) counts as kOk, and the recv() or send() that follows finds the
    // error.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        if (stopping_) return Io::kStopped;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
        const int n = poll(fds, count, timeout);
        if (n < 0 && errno != EINTR) {
            last_errno_ = errno;
            return Io::kError;
        }
        if (n > 0 && fds[0].revents != 0) return Io::kStopped;
        if (n > 0 && count == 2 && fds[1].revents != 0) return Io::kOk;
        if (timeout == 0) return Io::kTimeout;
    }
}

ScriptedPeer::Io ScriptedPeer::ReadMore(Connection& c, Clock::time_point deadline) {
    // Under TLS: data is appended, 0 is the end of the stream, kFailed is reported, and a
    // would-block waits in the direction the link last asked for before calling Take() again.
    while (c.tls) {
        char buffer[16384];
        c.tls->wantWrite = false;
        const int n = c.tls->session->Take(buffer, sizeof buffer);
        if (n > 0) {
            c.pending.append(buffer, static_cast<size_t>(n));
            return Io::kOk;
        }
        if (n == 0) return Io::kEof;
        if (n == tls::kFailed) return TlsFailure(c);
        const Io ready = TlsWait(c, deadline);
        if (ready != Io::kOk) return ready;
    }
    for (;;) {
        // Plain path: one recv() of at most 4096 bytes after each readiness report. It returns
        // after the first chunk, so callers loop until they have what they need.
        const Io ready = WaitFor(c.fd, POLLIN, deadline);
        if (ready != Io::kOk) return ready;
        char buffer[4096];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.pending.append(buffer, static_cast<size_t>(n));
            return Io::kOk;
        }
        if (n == 0) return Io::kEof;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            last_errno_ = errno;
            return Io::kError;
        }
    }
}

ScriptedPeer::Io ScriptedPeer::ReadLine(Connection& c, std::string& line, Clock::time_point deadline) {
    // A line ends at LF, and a CR before it is dropped, so a lone LF also ends a line. For
    // example, pending "USER a\r\nPASS" gives "USER a" and leaves "PASS". The size limit is
    // checked only while no LF is pending.
    for (;;) {
        const size_t lf = c.pending.find('\n');
        if (lf != std::string::npos) {
            line.assign(c.pending, 0, lf);
            c.pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Io::kOk;
        }
        if (c.pending.size() > kMaxLine) {
            last_errno_ = EMSGSIZE;
            return Io::kError;
        }
        const Io status = ReadMore(c, deadline);
        if (status != Io::kOk) return status;
    }
}

ScriptedPeer::Io ScriptedPeer::WriteAll(Connection& c, std::string_view bytes, Clock::time_point deadline) {
    // Plain connections go straight to WriteRaw(). Under TLS, Send() may take part of the bytes,
    // so it is called until all are taken, waiting in the direction the link asks for after a
    // would-block.
    if (!c.tls) return WriteRaw(c, bytes, deadline);
    size_t sent = 0;
    while (sent < bytes.size()) {
        c.tls->wantWrite = false;
        const int n = c.tls->session->Send(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {  // the client ended the stream, and its socket is gone with it
            last_errno_ = EPIPE;
            return Io::kError;
        }
        if (n == tls::kFailed) return TlsFailure(c);
        const Io ready = TlsWait(c, deadline);
        if (ready != Io::kOk) return ready;
    }
    return Io::kOk;
}

ScriptedPeer::Io ScriptedPeer::WriteRaw(Connection& c, std::string_view bytes, Clock::time_point deadline) {
    // Loops over partial sends; an empty `bytes` returns kOk at once. A would-block waits for
    // POLLOUT, EINTR retries, and any other errno (EPIPE or ECONNRESET, for example) is kError.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Io ready = WaitFor(c.fd, POLLOUT, deadline);
            if (ready != Io::kOk) return ready;
        } else if (errno != EINTR) {
            last_errno_ = errno;
            return Io::kError;
        }
    }
    return Io::kOk;
}

ScriptedPeer::Io ScriptedPeer::TlsHandshake(Connection& c, bool strictEnd, Clock::time_point deadline) {
    // The link is stored in c.tls before the first Handshake() call, so TlsWait() and TlsFailure()
    // can reach it; strictEnd is passed to the TLS connection.
    auto link = std::make_shared<TlsLink>(c.fd);
    // What came before the handshake's first byte was read as plain text; the rest of it is TLS.
    link->inbox = std::move(c.pending);
    // A moved-from std::string is valid but its contents are unspecified, so it is cleared to be
    // sure it is empty.
    c.pending.clear();
    link->session = std::make_unique<tls::TConnection>(tls_context_, *link, tls::TConnection::Role::Server,
                                                       "", tls::TConnection::Sessions::None, strictEnd);
    c.tls = link;
    for (;;) {
        link->wantWrite = false;
        const int r = link->session->Handshake();
        if (r == 1) return Io::kOk;
        if (r != tls::kWouldBlock) return TlsFailure(c);
        const Io ready = TlsWait(c, deadline);
        if (ready != Io::kOk) return ready;
    }
}

ScriptedPeer::Io ScriptedPeer::TlsWait(Connection& c, Clock::time_point deadline) {
    // POLLOUT when the last blocked socket call was a send, POLLIN otherwise, since both Receive()
    // and Send() set wantWrite.
    return WaitFor(c.fd, c.tls->wantWrite ? POLLOUT : POLLIN, deadline);
}

ScriptedPeer::Io ScriptedPeer::TlsEnd(Connection& c, Clock::time_point deadline) {
    // Calls SendEnd() until it reports 1, waiting on the socket after each would-block.
    for (;;) {
        c.tls->wantWrite = false;
        const int r = c.tls->session->SendEnd();
        if (r == 1) return Io::kOk;
        if (r != tls::kWouldBlock) return TlsFailure(c);
        const Io ready = TlsWait(c, deadline);
        if (ready != Io::kOk) return ready;
    }
}

ScriptedPeer::Io ScriptedPeer::TlsFailure(Connection& c) {
    // A socket error seen by the link comes first; otherwise the TLS layer failed by itself, and
    // its text is kept for Describe() under EPROTO.
    if (c.tls->error != 0) {
        last_errno_ = c.tls->error;  // the socket's own failure (a reset, a closed pipe)
    } else {
        last_errno_ = EPROTO;
        tls_failure_ = c.tls->session->FailureText();
    }
    return Io::kError;
}

void ScriptedPeer::CloseConnection(Connection& c, bool reset) {
    // The TLS link is released before the descriptor is closed. With `reset`, SO_LINGER with a
    // zero timeout makes close() send a reset. Otherwise the write side is shut down and up to 64
    // reads of 4096 bytes (256 KiB) of unread input are drained without waiting. Setting fd to -1
    // makes Current() and Data() return null.
    c.tls.reset();
    if (reset) {
        const linger abort{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        shutdown(c.fd, SHUT_WR);
        // Unread input would turn close() into a reset; the script did not want it, so drop it.
        char buffer[4096];
        for (int i = 0; i < 64 && recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    close(c.fd);
    c.fd = -1;
    c.pending.clear();
}

}  // namespace testsupport
