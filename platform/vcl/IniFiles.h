// Settings kept in a file of the INI kind: string values by section and key. A key may hold "/", which
// names a sub-group of the section ("ftp.example.org:21/Sha256").
#pragma once

#include <memory>
#include <string>

namespace vcl {

class TIniFile {
  public:
    // The file need not exist; it is made by the first UpdateFile that has something to write.
    explicit TIniFile(const std::string& FileName);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& FileName() const { return FFileName; }
    // The value of the key in the section, Default when there is none. Texts are UTF-8.
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Kept at once for the reads of this object; the file has it after UpdateFile (or the destructor).
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    // Writes what changed to the file; false when the file cannot be written.
    bool UpdateFile();

  private:
    struct Store;
    std::unique_ptr<Store> FStore;
    std::string FFileName;
};

// The user's settings file of a program: $XDG_CONFIG_HOME/<Program>/<Program>.conf
// (~/.config/<Program>/<Program>.conf when the variable is unset), looked up anew at each call.
std::string UserSettingsFile(const std::string& Program);

}  // namespace vcl
