// The trusted certificates in the user's settings file: the file that earlier versions of the window
// wrote (through QSettings, with these very keys) still loads, and what the window writes now reads back
// the same way, so that a user's trusted servers survive an update in both directions.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>
#include <fstream>
#include <iterator>

#include "WindowDriver.h"
#include "app/TrustedCertificates.h"

namespace {

using windowtest::TemporarySettings;

struct Server {
    const char* host;  // as the window is given it
    int port;
    const char* key;  // the key's server part in the file
};
const Server kServers[] = {{"FTP.Example.org", 21, "ftp.example.org:21"},
                           {"[::1]", 2121, "[::1]:2121"},
                           {"2001:DB8::7", 990, "[2001:db8::7]:990"}};

NMFtp::TCertificateInfo Certificate(int n) {
    NMFtp::TCertificateInfo info;
    info.Sha256 = "3A:0F:" + std::to_string(n) + "B:C4";
    info.Subject = "CN=ftp.example.org, O=Société";
    info.Issuer = "CN=Autorité " + std::to_string(n);
    info.ValidUntil = "2027-12-12 19:32 UTC";
    return info;
}

QSettings EarlierSettings() {
    return QSettings(QString::fromStdString(TTrustedCertificates::SettingsFile()), QSettings::IniFormat);
}

TEST(TrustedCertificatesTest, FileOfEarlierVersionsLoadsAndWhatIsWrittenReadsBack) {
    TemporarySettings settings;
    EXPECT_EQ(TTrustedCertificates::SettingsFile(),
              (settings.Dir() / "envoi-ftp" / "envoi-ftp.conf").string());
    EXPECT_FALSE(TTrustedCertificates::Find("ftp.example.org", 21));
    {
        // As the earlier versions wrote it.
        QSettings earlier = EarlierSettings();
        for (int i = 0; i < 3; ++i) {
            const NMFtp::TCertificateInfo c = Certificate(i);
            earlier.beginGroup("TrustedCertificates");
            earlier.beginGroup(QString::fromStdString(kServers[i].key));
            earlier.setValue("Sha256", QString::fromStdString(c.Sha256));
            earlier.setValue("Subject", QString::fromStdString(c.Subject));
            earlier.setValue("Issuer", QString::fromStdString(c.Issuer));
            earlier.setValue("ValidUntil", QString::fromStdString(c.ValidUntil));
            earlier.endGroup();
            earlier.endGroup();
        }
        earlier.sync();
        ASSERT_EQ(earlier.status(), QSettings::NoError);
    }
    for (int i = 0; i < 3; ++i) {
        const auto found = TTrustedCertificates::Find(kServers[i].host, kServers[i].port);
        ASSERT_TRUE(found) << kServers[i].host;
        EXPECT_EQ(found->Sha256, Certificate(i).Sha256);
        EXPECT_EQ(found->Subject, Certificate(i).Subject);
        EXPECT_EQ(found->Issuer, Certificate(i).Issuer);
        EXPECT_EQ(found->ValidUntil, Certificate(i).ValidUntil);
    }
    EXPECT_FALSE(TTrustedCertificates::Find("ftp.example.org", 2121));

    // Replaced by the window now: the other entries stay, and the earlier way reads the new one.
    ASSERT_TRUE(TTrustedCertificates::Remember("ftp.example.org", 21, Certificate(7)));
    QSettings earlier = EarlierSettings();
    earlier.beginGroup("TrustedCertificates");
    EXPECT_EQ(earlier.value("ftp.example.org:21/Sha256").toString().toStdString(), Certificate(7).Sha256);
    EXPECT_EQ(earlier.value("ftp.example.org:21/Issuer").toString().toStdString(), Certificate(7).Issuer);
    EXPECT_EQ(earlier.value("[::1]:2121/Sha256").toString().toStdString(), Certificate(1).Sha256);
    EXPECT_EQ(TTrustedCertificates::Find("[2001:db8::7]", 990)->Sha256, Certificate(2).Sha256);
    std::ifstream file(TTrustedCertificates::SettingsFile());
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(text.find("[TrustedCertificates]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ftp.example.org%3A21\\Sha256=" + Certificate(7).Sha256 + "\n"), std::string::npos)
        << text;
}

TEST(TrustedCertificatesTest, UnwritableFileIsReported) {
    TemporarySettings settings;
    // A folder where the file should be: nothing can be written there.
    std::filesystem::create_directories(TTrustedCertificates::SettingsFile());
    EXPECT_FALSE(TTrustedCertificates::Remember("ftp.example.org", 21, Certificate(1)));
}

}  // namespace
