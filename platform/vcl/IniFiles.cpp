/*
 * Keeps settings through Qt's QSettings in INI format, one QSettings object per TIniFile, held in
 * a Store behind a pointer so the header needs no Qt. Every read and write goes through one flat
 * key built from section and ident. WriteString only changes the values QSettings holds in memory.
 * UpdateFile pushes them to disk and reports whether that worked. UserSettingsFile builds a path
 * under the generic writable config location.
 */
#include "platform/vcl/IniFiles.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>

namespace vcl {
namespace {
// Section "Servers" and Ident "host/Sha256" give "Servers/host/Sha256"; QSettings reads each "/"
// as one more group level.
QString Key(const std::string& Section, const std::string& Ident) {
    return QString::fromStdString(Section + "/" + Ident);
}
}  // namespace

struct TIniFile::Store {
    explicit Store(const std::string& file) : settings(QString::fromStdString(file), QSettings::IniFormat) {}
    QSettings settings;
};

TIniFile::TIniFile(const std::string& FileName)
    : FStore(std::make_unique<Store>(FileName)), FFileName(FileName) {}

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    const QVariant value = FStore->settings.value(Key(Section, Ident));
    // A missing key gives an invalid QVariant and so Default; a key stored with an empty value is
    // valid and returns "".
    return value.isValid() ? value.toString().toStdString() : Default;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
    FStore->settings.setValue(Key(Section, Ident), QString::fromStdString(Value));
}

bool TIniFile::UpdateFile() {
    FStore->settings.sync();
    // sync writes pending changes and rereads the file; status tells whether that went wrong.
    return FStore->settings.status() == QSettings::NoError;
}

std::string UserSettingsFile(const std::string& Program) {
    const QString name = QString::fromStdString(Program);
    // For Program "p" this gives <config location>/p/p.conf.
    return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + '/' + name + '/' +
            name + QStringLiteral(".conf"))
        .toStdString();
}

}  // namespace vcl
