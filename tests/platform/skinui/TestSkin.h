// Skin fixtures for the window tests: a private folder, zip archives written with the zip
// library, small pictures, and waiting for the user interface thread.
#pragma once

#include <stdlib.h>
#include <zip.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QTest>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "QtApp.h"
#include "WaitFor.h"

class SkinFolder {
public:
    SkinFolder() {
        char tmpl[] = "/tmp/qv-skin-XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    ~SkinFolder() { std::filesystem::remove_all(m_dir); }
    const std::string& Dir() const { return m_dir; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // A zip archive of the given entries (name -> content).
    void WriteZip(const std::string& name, const std::map<std::string, std::string>& entries) const {
        std::filesystem::remove(Path(name));
        zipFile zf = zipOpen64(Path(name).c_str(), APPEND_STATUS_CREATE);
        for (const auto& [entry, data] : entries) {
            zipOpenNewFileInZip(zf, entry.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION);
            zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size()));
            zipCloseFileInZip(zf);
        }
        zipClose(zf, nullptr);
    }
    void WriteFile(const std::string& name, const std::string& data) const {
        std::ofstream(Path(name), std::ios::binary) << data;
    }

private:
    std::string m_dir;
};

// A PNG of one colour.
inline std::string Png(int w, int h, QColor colour) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

// Runs the user interface thread's events until done() holds (gives up after 10 s).
inline bool SpinUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, kPatientWaitMs); }
