#pragma once

// A /dev/shm of a test's own. Programs of a user share /dev/shm, and the sound libraries keep
// state there that one process killed at the wrong moment leaves broken for every later one (JACK's
// database with a lock held, or filled up): a test program killed in its PortAudio start must not
// silence the developer's own player, and a /dev/shm that other programs broke must not fail a
// test that is not at fault. So every test program runs with an empty /dev/shm of its own, in a
// mount namespace of its own that the programs it starts inherit; that takes root (as CI has) or
// unprivileged user namespaces, where the user is mapped to itself, so a test sees the same user
// id either way.

#include <QByteArray>
#include <QString>
#include <string>

namespace vantoli::test {

// Gives this process, and every program it starts from now on, an empty /dev/shm of its own (a
// tmpfs that goes with the last process that sees it). Called first in a test program's main,
// while the process has one thread, as a user namespace needs. Returns an empty text when /dev/shm
// is now the process's own, or already was (a program started by a test program that made one),
// else why it could not be, and the process goes on with the machine's /dev/shm.
std::string enter_private_dev_shm();

// What the test program's start made of its /dev/shm: empty when it is the program's own, else why
// not.
const std::string& private_dev_shm_failure();

// The file system of the /dev/shm this process had before it made one of its own (0 when it made
// none).
unsigned long long machine_dev_shm_device();

// Another program's /dev/shm: a folder of the test's, bound over /dev/shm in a mount namespace of
// the program's own. Made before the program starts; `enter_in_child` runs in the child between
// fork and exec (`ProgramOptions::in_child`), so it makes only async-signal-safe calls.
class DevShmBinding {
public:
    explicit DevShmBinding(const QString& folder);
    // False, with errno set, when the child could not have it.
    bool enter_in_child() const noexcept;

private:
    QByteArray _folder;
    char _uid_map[32] = {};
    char _gid_map[32] = {};
};

}  // namespace vantoli::test
