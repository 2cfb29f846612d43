// File helpers shared by the base library's and the logging component's tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// A fresh directory under /tmp, with its trailing '/'.
inline std::string MakeTempDir(const char* prefix = "qvtest") {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    return std::string(mkdtemp(tmpl.data())) + "/";
}

inline std::string ReadText(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}
