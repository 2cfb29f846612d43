#include "UIResource.h"

#include <sys/stat.h>
#include <unzip.h>

#include "UIBase.h"

namespace DuiLib {
namespace {

[[noreturn]] void Fail(const std::string& text) { throw CDuiException(text); }

class Archive {
public:
    explicit Archive(const std::string& path) : m_path(path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) Fail("skin archive \"" + path + "\" does not exist");
        if (!S_ISREG(st.st_mode)) Fail("skin archive \"" + path + "\" is not a file");
        m_zip = unzOpen64(path.c_str());
        if (!m_zip) Fail("skin archive \"" + path + "\" is not a zip archive");
        try {
            CheckTotal();
        } catch (...) {
            unzClose(m_zip);  // no destructor runs for an object whose constructor throws
            throw;
        }
    }
    ~Archive() { unzClose(m_zip); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Calls fn(name, data) for each file entry; with `only`, for that entry alone.
    template <class Fn>
    void ForEach(const std::string* only, Fn fn) {
        int rc = only ? unzLocateFile(m_zip, only->c_str(), 1) : unzGoToFirstFile(m_zip);
        if (only && rc != UNZ_OK) Fail("\"" + *only + "\" is not in the skin archive \"" + m_path + "\"");
        while (rc == UNZ_OK) {
            unz_file_info64 info;
            std::string entry = CurrentEntry(&info);
            if (!entry.empty() && entry.back() != '/') fn(entry, ReadCurrent(entry, info));
            if (only) return;
            rc = unzGoToNextFile(m_zip);
        }
        if (rc != UNZ_END_OF_LIST_OF_FILE) Fail("skin archive \"" + m_path + "\" has a damaged directory");
    }

private:
    std::string CurrentEntry(unz_file_info64* info) {
        char name[512];
        if (unzGetCurrentFileInfo64(m_zip, info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
            Fail("skin archive \"" + m_path + "\" has a damaged directory");
        return name;
    }

    // By the sizes the directory gives: a read checks that each entry holds exactly its size.
    // Every file entry counts, also one too large on its own (that one is refused by itself
    // when it is read, where the whole is within bounds).
    void CheckTotal() {
        unsigned long long total = 0;
        for (int rc = unzGoToFirstFile(m_zip); rc == UNZ_OK; rc = unzGoToNextFile(m_zip)) {
            unz_file_info64 info;
            const std::string entry = CurrentEntry(&info);
            if (entry.empty() || entry.back() == '/') continue;
            // Compared before adding: a size from the directory may be any 64-bit value.
            if (info.uncompressed_size > CResourceZip::kMaxTotalBytes - total)
                Fail("skin archive \"" + m_path + "\" is too large: its entries add up to more than " +
                     std::to_string(CResourceZip::kMaxTotalBytes >> 20) + " MiB");
            total += info.uncompressed_size;
        }
    }

    QByteArray ReadCurrent(const std::string& entry, const unz_file_info64& info) {
        if (info.uncompressed_size > CResourceZip::kMaxEntryBytes)
            Fail("\"" + entry + "\" in the skin archive \"" + m_path + "\" is too large: one entry may hold at most " +
                 std::to_string(CResourceZip::kMaxEntryBytes >> 20) + " MiB");
        if (unzOpenCurrentFile(m_zip) != UNZ_OK)
            Fail("\"" + entry + "\" in the skin archive \"" + m_path + "\" cannot be opened");
        QByteArray data(static_cast<qsizetype>(info.uncompressed_size), Qt::Uninitialized);
        int got = data.isEmpty() ? 0 : unzReadCurrentFile(m_zip, data.data(), static_cast<unsigned>(data.size()));
        // Reading once more past the end checks the entry's CRC.
        char extra;
        int tail = unzReadCurrentFile(m_zip, &extra, 1);
        int closed = unzCloseCurrentFile(m_zip);
        if (got != data.size() || tail != 0 || closed != UNZ_OK)
            Fail("\"" + entry + "\" in the skin archive \"" + m_path + "\" is damaged");
        return data;
    }

    std::string m_path;
    unzFile m_zip = nullptr;
};

}  // namespace

std::map<std::string, QByteArray> CResourceZip::ReadAll(const std::string& archive) {
    Archive a(archive);
    std::map<std::string, QByteArray> entries;
    a.ForEach(nullptr, [&](const std::string& name, QByteArray data) { entries[name] = std::move(data); });
    return entries;
}

QByteArray CResourceZip::ReadEntry(const std::string& archive, const std::string& name) {
    Archive a(archive);
    QByteArray out;
    a.ForEach(&name, [&](const std::string&, QByteArray data) { out = std::move(data); });
    return out;
}

}  // namespace DuiLib
