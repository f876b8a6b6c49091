// The TNMFTP side of ftp_connect_bench.
#include <stdexcept>

#include "bench/FtpConnectBench.h"
#include "net/ftp/NMFtp.h"

namespace ftpbench {

std::string ComponentDialogue(int port, const std::string& user, const std::string& pass,
                              const std::string& caFile) {
    try {
        NMFtp::TNMFTP ftp(nullptr);
        ftp.SetHost("127.0.0.1");
        ftp.SetPort(port);
        ftp.SetTimeOut(10000);
        ftp.SetUserID(user);
        ftp.SetPassword(pass);
        const bool tls = !caFile.empty();
        if (tls) {
            ftp.SetSecurity(NMFtp::secTLSRequired);
            ftp.SetCAFile(caFile);
        }
        // Each call raises on a failing reply; the code checks catch a reply that is no failure yet is wrong.
        // Over TLS the login ends with PROT P's reply.
        ftp.Connect();
        if (ftp.ReplyCode() != (tls ? 200 : 230)) throw std::runtime_error("login: " + ftp.LastReply());
        if (tls && !ftp.DataEncrypted()) throw std::runtime_error("logged in, but the data would go in clear");
        const std::string description = ftp.TlsDescription();
        for (const char* dir : {"memoire", "quil"}) {
            ftp.ChangeDir(dir);
            if (ftp.ReplyCode() != 250)
                throw std::runtime_error(std::string("CWD ") + dir + ": " + ftp.LastReply());
        }
        ftp.Disconnect();
        if (ftp.ReplyCode() != 221) throw std::runtime_error("QUIT: " + ftp.LastReply());
        return description;
    } catch (const vcl::Exception& e) {
        throw std::runtime_error(e.Message());
    }
}

}  // namespace ftpbench
