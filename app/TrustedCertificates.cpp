#include "app/TrustedCertificates.h"

#include <QSettings>
#include <QStandardPaths>
#include <algorithm>

namespace {

constexpr char kGroup[] = "TrustedCertificates";

// "ftp.example.org:21", "[::1]:2121": one key per server whatever way its address was written.
QString ServerKey(const std::string& Host, int Port) {
    std::string host = Host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return QString::fromStdString(host + ":" + std::to_string(Port));
}

// The file that QSettings itself would pick for the organisation and program "envoi-ftp", looked up anew
// each time (the tests point XDG_CONFIG_HOME elsewhere).
QSettings Open() {
    return QSettings(QString::fromStdString(TTrustedCertificates::SettingsFile()), QSettings::IniFormat);
}

}  // namespace

std::string TTrustedCertificates::SettingsFile() {
    return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/envoi-ftp/envoi-ftp.conf"))
        .toStdString();
}

std::optional<NMFtp::TCertificateInfo> TTrustedCertificates::Find(const std::string& Host, int Port) {
    QSettings settings = Open();
    settings.beginGroup(kGroup);
    settings.beginGroup(ServerKey(Host, Port));
    const QString sha256 = settings.value("Sha256").toString();
    if (sha256.isEmpty()) return std::nullopt;
    NMFtp::TCertificateInfo info;
    info.Sha256 = sha256.toStdString();
    info.Subject = settings.value("Subject").toString().toStdString();
    info.Issuer = settings.value("Issuer").toString().toStdString();
    info.ValidUntil = settings.value("ValidUntil").toString().toStdString();
    return info;
}

bool TTrustedCertificates::Remember(const std::string& Host, int Port,
                                    const NMFtp::TCertificateInfo& Certificate) {
    QSettings settings = Open();
    settings.beginGroup(kGroup);
    settings.beginGroup(ServerKey(Host, Port));
    settings.setValue("Sha256", QString::fromStdString(Certificate.Sha256));
    settings.setValue("Subject", QString::fromStdString(Certificate.Subject));
    settings.setValue("Issuer", QString::fromStdString(Certificate.Issuer));
    settings.setValue("ValidUntil", QString::fromStdString(Certificate.ValidUntil));
    settings.sync();
    return settings.status() == QSettings::NoError;
}
