#pragma once

#include <QString>

namespace vantoli {

// A best-effort lock that tells whether another instance runs: an exclusive lock on a lock
// file in the folder ".vantoli" of the home folder. When the lock cannot be set up at all the
// guard answers as if the caller were alone, so a broken lock never keeps the program from
// starting. The operating system drops the lock when the process ends, however it ends.
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const QString& name);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when this guard now holds the lock (or no lock can be had at all); false when
    // another holder has it.
    bool acquire();
    // Gives the lock up; harmless when nothing is held. The lock file stays.
    void release();

    const QString& path() const { return _path; }

private:
    QString _path;
    int _fh = -1;
};

}  // namespace vantoli
