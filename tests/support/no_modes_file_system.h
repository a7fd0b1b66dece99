#pragma once

// A real file system that keeps no file modes, as some FUSE and network file systems do: a FUSE
// mount (bindfs --chmod-deny, from Debian's bindfs) of a folder of the test's own over `at`, on
// which every chmod fails with EPERM while files are made, written, linked and renamed as
// anywhere. Mounting needs /dev/fuse and the right to mount; where either is missing,
// `mounted()` is false and `why()` says so, for the test to skip with.

#include <sys/mount.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <string>

#include "support/wait.h"

namespace vantoli::test {

class NoModesFileSystem {
public:
    explicit NoModesFileSystem(const QString& at) : _at(at) {
        QDir().mkpath(_at);
        const QString bindfs = QStandardPaths::findExecutable("bindfs");
        if (bindfs.isEmpty()) {
            _why = "bindfs is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // It forks its daemon once the mount stands, and returns.
        p.start(bindfs, {"--chmod-deny", "--no-allow-other", _backing.path(), _at});
        if (!p.waitForFinished(HANG_GUARD_MS) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            _why = "a FUSE file system cannot be mounted here: " + p.readAll().trimmed().toStdString();
            return;
        }
        _mounted = true;
    }
    ~NoModesFileSystem() {
        // The daemon ends with its mount.
        if (_mounted) ::umount2(_at.toLocal8Bit().constData(), MNT_DETACH);
    }
    NoModesFileSystem(const NoModesFileSystem&) = delete;
    NoModesFileSystem& operator=(const NoModesFileSystem&) = delete;

    bool mounted() const { return _mounted; }
    // The folder the mount shows, where modes can still be changed from outside.
    QString backing() const { return _backing.path(); }
    const std::string& why() const { return _why; }

private:
    QTemporaryDir _backing;
    QString _at;
    bool _mounted = false;
    std::string _why;
};

}  // namespace vantoli::test
