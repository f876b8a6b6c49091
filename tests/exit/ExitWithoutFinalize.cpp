// A console program that uses the FTP client as a newcomer would: Initialize, a session against a
// scripted server on 127.0.0.1 (log-in, a listing, log-out), then a return from main without Finalize,
// with a second client still owned by the application object. Its exit status is the test: 0 only when
// the session went as scripted and the process ended cleanly, the application object's teardown included.
#include <cstdio>
#include <string>

#include "net/ftp/NMFtp.h"
#include "platform/vcl/Forms.h"
#include "support/ScriptedPeer.h"

namespace {

int Session() {
    testsupport::ScriptedPeer peer;
    peer.Accept()
        .Reply("220 Ready")
        .Expect("USER alice")
        .Reply("331 Password")
        .Expect("PASS secret")
        .Reply("230 Welcome");
    peer.ExpectPasv()
        .Expect("LIST")
        .Reply("150 Here it comes")
        .DataAccept()
        .DataSend("-rw-r--r--   1 ftp ftp   5 Jan 01 12:00 a.txt\r\n")
        .DataClose()
        .Reply("226 Done");
    peer.Expect("QUIT").Reply("221 Bye").Close();
    peer.Start();

    NMFtp::TNMFTP ftp(nullptr);
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(peer.Port());
    ftp.SetUserID("alice");
    ftp.SetPassword("secret");
    ftp.SetTimeOut(5000);
    ftp.SetPassive(true);
    int lines = 0;
    ftp.OnListItem = [&](const std::string&) { ++lines; };
    try {
        ftp.Connect();
        ftp.List();
        ftp.Disconnect();
    } catch (const vcl::Exception& e) {
        std::fprintf(stderr, "error: %s\n", e.Message().c_str());
        return 1;
    }
    if (!peer.Wait(5000) || !peer.Ok()) {
        std::fprintf(stderr, "the session went off its script: %s\n", peer.FailureText().c_str());
        return 1;
    }
    if (lines != 1) {
        std::fprintf(stderr, "%d listing lines, 1 expected\n", lines);
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    vcl::Application->Initialize();
    // Left to the application object, which frees the components it owns with its event loop.
    new NMFtp::TNMFTP(vcl::Application);
    return Session();  // no Finalize: the process must still end with this status
}
