/*
 * Converts integers to and from decimal text, raising EConvertError when the text is not a whole
 * integer, and turns common errno values into fixed French messages, falling back to the bare
 * number for any other code.
 */
#include "platform/vcl/SysUtils.h"

#include <cerrno>
#include <charconv>

namespace vcl {

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

int StrToInt(const std::string& text) {
    int value = 0;
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    // Leading spaces are skipped, but trailing ones leave end short of last and so fail: " 42"
    // gives 42, while "42 " throws.
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    // std::from_chars does not accept a '+' sign, so one is stepped over here.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    // first == last catches empty or all-space text and a lone "+"; a value beyond int sets ec, so
    // "3000000000" throws.
    if (ec != std::errc() || end != last || first == last)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

std::string SysErrorMessage(int ErrorCode) {
    switch (ErrorCode) {
        case ENOENT:
            return "fichier ou dossier introuvable";
        case EACCES:
        case EPERM:
            return "permission refusée";
        case EISDIR:
            return "c'est un dossier";
        case ENOTDIR:
            return "un élément du chemin n'est pas un dossier";
        case ENAMETOOLONG:
            return "nom trop long";
        case ELOOP:
            return "trop de liens symboliques";
        case ENOSPC:
            return "plus de place sur le disque";
        case EDQUOT:
            return "quota de disque dépassé";
        case EROFS:
            return "système de fichiers en lecture seule";
        case EMFILE:
        case ENFILE:
            return "trop de fichiers ouverts";
        case EIO:
            return "erreur d'entrée-sortie";
        case EBUSY:
        case ETXTBSY:
            return "fichier occupé";
        case EFBIG:
            return "fichier trop grand";
        default:
            // An unlisted code keeps its number, e.g. -1 gives "erreur système -1".
            return "erreur système " + std::to_string(ErrorCode);
    }
}

}  // namespace vcl
