#pragma once

// A home folder of its own for a benchmark or test program, set before any path is used, so the
// real profile is never touched. The folder goes when the object does.
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

namespace vantoli::test {

struct PrivateHome {
    QTemporaryDir dir{QDir::tempPath() + "/vantoli-bench-home-XXXXXX"};
    PrivateHome() {
        const QByteArray h = dir.path().toUtf8();
        ::setenv("HOME", h.constData(), 1);
        ::setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
        ::setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
        ::setenv("XDG_CACHE_HOME", (h + "/.cache").constData(), 1);
    }
};

}  // namespace vantoli::test
