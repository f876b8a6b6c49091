// A TNMFTP wired to a scripted peer, with every event and status text recorded.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/ftp/NMFtp.h"
#include "net/psock/Psock.h"
#include "support/ScriptedPeer.h"

namespace ftptest {

// File contents with zeros, CR, LF and every other byte value in them.
inline std::string Content(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xff);
    return s;
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The data connection's set-up as the client sends it over the peer's family, each with its usual reply:
// PASV or PORT over IPv4, EPSV or EPRT over IPv6.
inline void ExpectDataSetUp(testsupport::ScriptedPeer& p, bool passive) {
    const bool v6 = p.GetFamily() == testsupport::ScriptedPeer::Family::kIPv6;
    if (passive && v6)
        p.ExpectEpsv();
    else if (passive)
        p.ExpectPasv();
    else if (v6)
        p.ExpectEprt();
    else
        p.ExpectPort();
}

using NMFtp::TCmdType;
using NMFtp::TNMFTP;

constexpr const char* kUser = "u12345678";
constexpr const char* kPass = "s3cretpw";

struct FtpDialogue {
    testsupport::ScriptedPeer peer;
    std::unique_ptr<TNMFTP> ftp = std::make_unique<TNMFTP>(nullptr);
    std::vector<std::string> events;    // "connect", "failed", "disconnect", "success 14", ...
    std::vector<std::string> statuses;  // every status text, at level 8

    // A peer on ::1 with Family::kIPv6: the client then speaks EPSV and EPRT.
    explicit FtpDialogue(testsupport::ScriptedPeer::Family family = testsupport::ScriptedPeer::Family::kIPv4)
        : peer(family) {
        ftp->SetHost(peer.Host());
        ftp->SetPort(peer.Port());
        ftp->SetTimeOut(5000);
        ftp->SetUserID(kUser);
        ftp->SetPassword(kPass);
        ftp->SetReportLevel(8);
        ftp->OnStatus = [this](vcl::TComponent*, const std::string& s) { statuses.push_back(s); };
        ftp->OnConnect = [this](vcl::TObject*) { events.push_back("connect"); };
        ftp->OnConnectionFailed = [this](vcl::TObject*) { events.push_back("failed"); };
        ftp->OnDisconnect = [this](vcl::TObject*) { events.push_back("disconnect"); };
        ftp->OnSuccess = [this](TCmdType t) { events.push_back("success " + std::to_string(t)); };
        ftp->OnUnSupportedFunction = [this](TCmdType t) {
            events.push_back("unsupported " + std::to_string(t));
        };
    }

    // Runs f; returns the message of the exception it raised, or "ok".
    static std::string Outcome(const std::function<void()>& f) {
        try {
            f();
        } catch (const vcl::Exception& e) {
            return e.Message();
        }
        return "ok";
    }

    bool SawStatus(const std::string& s) const {
        for (const auto& x : statuses)
            if (x == s) return true;
        return false;
    }
};

// A dialogue that cannot hang the test: when it is not over after eight seconds (a broken exchange: the
// component waits for a reply on the control connection as long as it takes), the peer is stopped and
// the component's waits are cancelled, which ends whatever operation runs, and the test fails.
struct Dialogue : FtpDialogue {
    Psock::TThreadTimer watchdog{nullptr};
    bool stalled = false;

    explicit Dialogue(testsupport::ScriptedPeer::Family family = testsupport::ScriptedPeer::Family::kIPv4)
        : FtpDialogue(family) {
        watchdog.SetInterval(8000);
        watchdog.SetOnTimer([this](vcl::TObject*) {
            watchdog.SetEnabled(false);
            stalled = true;
            peer.Stop();
            ftp->Abort();
            ftp->Cancel();
        });
    }
    ~Dialogue() { EXPECT_FALSE(stalled) << "the dialogue stalled: " << peer.FailureText(); }
};

// The peer accepts and logs the client in without a password step; the test adds its own steps after.
inline void Login(FtpDialogue& d) {
    d.peer.Accept().Reply("220 Ready").Expect(std::string("USER ") + kUser).Reply("230 In");
}

// The kind of exception an operation raised and its message; {"ok", ""} when it raised none.
struct Outcome {
    std::string type;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.type << " \"" << o.message << "\"";
}

inline Outcome OutcomeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const NMFtp::EFTPBadArgument& e) {
        return {"EFTPBadArgument", e.Message()};
    } catch (const NMFtp::FTPException& e) {
        return {"FTPException", e.Message()};
    } catch (const Psock::EComponentDestroyed& e) {
        return {"EComponentDestroyed", e.Message()};
    } catch (const Psock::EAbortError& e) {
        return {"EAbortError", e.Message()};
    } catch (const Psock::ESockError& e) {
        return {"ESockError", e.Message()};
    } catch (const vcl::EConvertError& e) {
        return {"EConvertError", e.Message()};
    } catch (const vcl::EFOpenError& e) {
        return {"EFOpenError", e.Message()};
    } catch (const vcl::EFCreateError& e) {
        return {"EFCreateError", e.Message()};
    } catch (const vcl::Exception& e) {
        return {"Exception", e.Message()};
    } catch (const std::exception& e) {
        return {"std::exception", e.what()};
    }
    return {"ok", ""};
}

}  // namespace ftptest
