// Reading the skin: entries of a zip archive, with the faults named in the exception text.
#pragma once

#include <QByteArray>
#include <map>
#include <string>

namespace DuiLib {

class CResourceZip {
public:
    // Larger entries are refused: a skin holds a layout and small pictures.
    static constexpr unsigned long kMaxEntryBytes = 32u << 20;
    // An archive whose file entries add up to more is refused as a whole: it would all be
    // kept in memory once read.
    static constexpr unsigned long long kMaxTotalBytes = 64ull << 20;

    // Every file entry of the archive by its name. Throws CDuiException when the archive is
    // missing, is not a zip archive, is too large in all, or an entry cannot be read.
    static std::map<std::string, QByteArray> ReadAll(const std::string& archive);
    // One entry; also throws when the archive does not hold it.
    static QByteArray ReadEntry(const std::string& archive, const std::string& name);
};

}  // namespace DuiLib
