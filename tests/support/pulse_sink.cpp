/*
 * Runs PulseAudio's command-line programs as child processes to find a test sound server, load
 * null sinks, record them and hold streams open. The folder named in the environment decides which
 * server is meant, so take_ctest_slot, which rewrites that variable, has to come before calls that
 * rely on folder(). use_in_this_process keeps its sink's name and module number in two file-level
 * strings; Recorder and KeepAwake read the name when they start and use the shared sink while it
 * is empty. PrivatePulseServer instead starts a daemon in a temporary folder and redirects the
 * environment until it is destroyed.
 */
#include "support/pulse_sink.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <cstdlib>

#include "support/alsa_file_sink.h"
#include "support/wait.h"

namespace vantoli::test {

QString PulseSink::folder() {
    // The same place the start script picks.
    const QString own = qEnvironmentVariable("VANTOLI_TEST_PULSE_DIR");
    // An empty variable counts as unset. The effective user id keeps users apart: id 1000 gets
    // /tmp/vantoli-pulse-1000.
    return !own.isEmpty()        ? own
           : ::geteuid() == 0 ? QStringLiteral("/run/pulse")
                              : QStringLiteral("/tmp/vantoli-pulse-%1").arg(::geteuid());
}

QString PulseSink::slot_folder(const QString& base, unsigned slot) {
    // Slot 0 is the base folder itself; slot 2 of /run/pulse is /run/pulse-slot2.
    return slot == 0 ? base : base + QStringLiteral("-slot%1").arg(slot);
}

namespace {

// The slot of CTest's hand-out "id:<slot>,slots:1"; nothing when it is not one. The id must be a
// number: the folder's name is made of the number, never of the text given.
std::optional<unsigned> parse_audio_slot(const QString& given) {
    const QStringList fields = given.split(QLatin1Char(','));
    // "id:3,slots:1" gives the two fields "id:3" and "slots:1". Two allocations, as in
    // "id:0,slots:1;id:1,slots:1", give three fields and are refused.
    if (fields.size() != 2 || !fields[0].startsWith(QLatin1String("id:")) || fields[1] != QLatin1String("slots:1"))
        return std::nullopt;
    bool ok = false;
    // Skips "id:". The ok flag is needed because toUInt also returns 0 on failure: without it,
    // "id:" or "id:x" would pass for slot 0.
    const unsigned slot = fields[0].mid(3).toUInt(&ok);
    if (!ok) return std::nullopt;
    return slot;
}

// Whether a server listens on the socket: a connect, without PulseAudio's client library or
// another process (the process may have no Qt application yet).
bool answers(const QString& socket_path) {
    const QByteArray path = socket_path.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed struct supplies: with
    // Linux's 108-byte sun_path, 107 bytes is the longest accepted.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The kernel completes the connect once it is queued on a listening socket, so the server need
    // not have accepted it yet. A socket file left behind by a dead server refuses it.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PulseSink::SlotTaken PulseSink::take_ctest_slot() {
    SlotTaken taken;
    bool ok = false;
    const int groups = qEnvironmentVariableIntValue("CTEST_RESOURCE_GROUP_COUNT", &ok);
    if (!ok || groups <= 0) return taken;
    // Collects the variables to remove at the end: a group 0 with the type "audio" adds
    // CTEST_RESOURCE_GROUP_0 and CTEST_RESOURCE_GROUP_0_AUDIO.
    QByteArrayList names{"CTEST_RESOURCE_GROUP_COUNT"};
    std::optional<QString> given;
    for (int i = 0; i < groups; ++i) {
        const QByteArray group = "CTEST_RESOURCE_GROUP_" + QByteArray::number(i);
        names << group;
        const QStringList types = qEnvironmentVariable(group.constData()).split(QLatin1Char(','));
        for (const QString& type : types) names << group + '_' + type.toUpper().toLatin1();
        // If several groups offer audio, the last one counts. A missing _AUDIO variable still
        // fills the optional, with empty text, and so ends in the error below instead of passing
        // for no hand-out.
        if (types.contains(QLatin1String("audio"))) given = qEnvironmentVariable((group + "_AUDIO").constData());
    }
    if (!given) return taken;
    // Set before the checks, so that a caller can tell a hand-out that failed (handed, with an
    // error) from none at all.
    taken.handed = true;
    const std::optional<unsigned> slot = parse_audio_slot(*given);
    if (!slot) {
        taken.error = QStringLiteral("CTest handed this test the sound server \"%1\", which is no slot of "
                                     "scripts/start-test-audio.sh (id:<number>,slots:1)")
                          .arg(*given);
        return taken;
    }
    taken.slot = *slot;
    // Reads the base folder before the variable is overwritten below. Taking slot 2 twice would
    // otherwise build a name ending in -slot2-slot2, which removing CTest's variables prevents.
    const QString dir = slot_folder(folder(), *slot);
    // Slot 0 is not probed: without its server, socket() returns nothing and tests can skip.
    if (*slot != 0 && !answers(dir + QStringLiteral("/native"))) {
        taken.error = QStringLiteral("CTest handed this test sound server slot %1, but no server answers in %2 "
                                     "(scripts/start-test-audio.sh --slots N starts them)")
                          .arg(*slot)
                          .arg(dir);
        return taken;
    }
    ::setenv("VANTOLI_TEST_PULSE_DIR", dir.toLocal8Bit().constData(), 1);
    ::setenv("PULSE_SERVER", (QStringLiteral("unix:") + dir + QStringLiteral("/native")).toLocal8Bit().constData(), 1);
    for (const QByteArray& name : names) ::unsetenv(name.constData());
    return taken;
}

std::optional<QString> PulseSink::socket() {
    const QString path = folder() + QStringLiteral("/native");
    QProcess pactl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Names the server explicitly, because the inherited PULSE_SERVER may point elsewhere, for
    // example at a PrivatePulseServer.
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + path);
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    // waitForFinished is also false when pactl could not be started, so a machine without pactl is
    // treated as one without a server.
    if (!pactl.waitForFinished(HANG_GUARD_MS) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return std::nullopt;
    if (!QString::fromUtf8(pactl.readAllStandardOutput()).contains(QLatin1String(kSinkName))) return std::nullopt;
    return path;
}

namespace {

// Both stay empty until use_in_this_process has succeeded, and are set together. The module number
// is kept as the text pactl printed.
QString g_sink;
QString g_module;

// Writes to out only on success, and trimmed, so the line break after a printed module number does
// not end up in it.
bool run_pactl(const QString& server, const QStringList& args, QString* out = nullptr) {
    QProcess pactl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + server);
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), args);
    if (!pactl.waitForFinished(HANG_GUARD_MS) || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return false;
    if (out) *out = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
    return true;
}

// Runs at exit, when Qt may be gone already: a plain shell call, with PULSE_SERVER already in
// the environment and a module number that is nothing but digits.
void unload_private_sink() {
    bool digits = false;
    g_module.toUInt(&digits);
    if (!digits) return;
    const QByteArray cmd = "pactl unload-module " + g_module.toLatin1() + " >/dev/null 2>&1";
    [[maybe_unused]] const int rc = std::system(cmd.constData());
}

}  // namespace

bool PulseSink::use_in_this_process() {
    // Later calls keep the first sink, so one process loads one sink and registers one exit
    // handler.
    if (!g_sink.isEmpty()) return true;
    const std::optional<QString> path = socket();
    if (!path) return false;
    const QString name = QStringLiteral("vantoli_test_%1").arg(::getpid());
    QString module;
    // On success load-module prints the new module's number, which unloading needs. The globals
    // are set only afterwards, so a failed call can be repeated.
    if (!run_pactl(*path, {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                           QStringLiteral("sink_name=") + name, QStringLiteral("rate=48000"),
                           QStringLiteral("channels=2")},
                   &module))
        return false;
    g_sink = name;
    g_module = module;
    std::atexit(&unload_private_sink);
    ::setenv("PULSE_SERVER", (QStringLiteral("unix:") + *path).toLocal8Bit().constData(), 1);
    ::setenv("PULSE_SINK", name.toLocal8Bit().constData(), 1);
    return true;
}

QString PulseSink::sink_name() { return g_sink; }

PulseSink::KeepAwake::KeepAwake() {
    _pacat.setStandardInputFile(QStringLiteral("/dev/zero"));
    _pacat.setStandardOutputFile(QProcess::nullDevice());
    _pacat.setStandardErrorFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec. The death signal covers only a parent that dies
    // after prctl; a changed parent id shows that it had died before, and the child then leaves by
    // itself.
    _pacat.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(0);
    });
    _pacat.start(QStringLiteral("pacat"),
                 {QStringLiteral("--raw"), QStringLiteral("--latency-msec=10"), QStringLiteral("--volume=0"),
                  QStringLiteral("-d"), g_sink.isEmpty() ? QLatin1String(kSinkName) : g_sink});
    // Without pacat there is no stream to wait for. The pause below is 2.5 s, longer than the 2 s
    // an idle block can last.
    if (!_pacat.waitForStarted(HANG_GUARD_MS)) return;
    // The sink reports RUNNING as soon as the stream is connected, but takes the stream's short
    // latency only at the end of the idle block it was in: wait that block out.
    ::usleep(2500000);
}

PulseSink::KeepAwake::~KeepAwake() {
    _pacat.kill();
    _pacat.waitForFinished(5000);
}

PulseSink::Recorder::Recorder(QString file_path) : _path(std::move(file_path)) {}

PulseSink::Recorder::~Recorder() { stop(); }

bool PulseSink::Recorder::start() {
    const std::optional<QString> path = socket();
    if (!path) return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + *path);
    _parec.setProcessEnvironment(env);
    // parec writes straight into the file, so a recording goes on without this process reading a
    // pipe. Each start discards what the file held.
    _parec.setStandardOutputFile(_path, QIODevice::Truncate);
    _parec.start(QStringLiteral("parec"),
                 {QStringLiteral("-d"),
                  QStringLiteral("%1.monitor").arg(g_sink.isEmpty() ? QLatin1String(kSinkName) : g_sink),
                  QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                  QStringLiteral("--raw")});
    // True means that parec was launched, not that audio has arrived; bytes_recorded() rising
    // above 0 shows that.
    return _parec.waitForStarted(HANG_GUARD_MS);
}

void PulseSink::Recorder::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (_parec.state() == QProcess::NotRunning) return;
    _parec.terminate();
    if (!_parec.waitForFinished(5000)) {
        _parec.kill();
        _parec.waitForFinished(5000);
    }
}

// One second is 48000 frames of two 4-byte floats, 384000 bytes. A file not yet created counts as
// 0.
qint64 PulseSink::Recorder::bytes_recorded() const { return QFileInfo(_path).exists() ? QFileInfo(_path).size() : 0; }

std::vector<float> PulseSink::Recorder::samples() const { return read_float_samples(_path); }

PrivatePulseServer::PrivatePulseServer() {
    // mkdtemp replaces the X's in place, so the template needs a writable buffer of its own.
    QByteArray tmpl = QDir::temp().filePath(QStringLiteral("vantoli-pulse-own-XXXXXX")).toLocal8Bit();
    if (!::mkdtemp(tmpl.data())) return;
    _dir = QString::fromLocal8Bit(tmpl);
    const QString socket = _dir + QStringLiteral("/native");
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Puts the server's pid file into this folder, where pid() looks for it.
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), _dir);
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket);
    daemon.setProcessEnvironment(env);
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.setStandardErrorFile(QProcess::nullDevice());
    // As the start script does: none of the desktop configuration, anonymous access on the
    // socket, one null sink.
    daemon.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("-D"), QStringLiteral("-n"), QStringLiteral("--exit-idle-time=-1"),
                  QStringLiteral("--disallow-exit=yes"), QStringLiteral("--system=false"),
                  QStringLiteral("--use-pid-file=yes"), QStringLiteral("--log-target=file:") + _dir + "/log",
                  QStringLiteral("-L"),
                  QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                  QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=own rate=48000 channels=2")});
    // With -D the started command ends once the daemon is in the background, so this waits for the
    // launch only. From any early return _running stays false.
    if (!daemon.waitForFinished(HANG_GUARD_MS) || daemon.exitCode() != 0) return;
    // The flags tell an unset variable from an empty one: the destructor removes the first and
    // sets the second again.
    _had_server = qEnvironmentVariableIsSet("PULSE_SERVER");
    _had_sink = qEnvironmentVariableIsSet("PULSE_SINK");
    _old_server = qgetenv("PULSE_SERVER");
    _old_sink = qgetenv("PULSE_SINK");
    _had_default_pcm = qEnvironmentVariableIsSet(AlsaFileSink::kDefaultPcmVariable);
    _old_default_pcm = qgetenv(AlsaFileSink::kDefaultPcmVariable);
    ::setenv("PULSE_SERVER", (QStringLiteral("unix:") + socket).toLocal8Bit().constData(), 1);
    ::unsetenv("PULSE_SINK");
    // An exact-sample sink installed by an earlier test of this process would stay ALSA's
    // default, and this server would never hear a thing.
    ::setenv(AlsaFileSink::kDefaultPcmVariable, "pulse", 1);
    // From here on the destructor restores the environment, even if the server never answers
    // below.
    _env_changed = true;
    // The daemon answers once it has started, which a loaded machine may take a while for.
    QString modules;
    QElapsedTimer started;
    started.start();
    while (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules) &&
           started.elapsed() < HANG_GUARD_MS)
        ::usleep(20000);
    // Columns are separated by tabs: a line starting "1", tab, "module-null-sink" gives _module
    // "1". If no try succeeded, modules is empty, no line matches and _running stays false.
    for (const QString& line : modules.split('\n')) {
        const QStringList cols = line.split('\t');
        if (cols.size() >= 2 && cols[1] == QLatin1String("module-null-sink")) _module = cols[0];
    }
    _running = !_module.isEmpty();
}

int PrivatePulseServer::pid() const {
    QFile pid_file(_dir + QStringLiteral("/pid"));
    if (_dir.isEmpty() || !pid_file.open(QIODevice::ReadOnly)) return 0;
    bool ok = false;
    const int pid = QString::fromLatin1(pid_file.readAll()).trimmed().toInt(&ok);
    // Callers signal only a positive id, since kill with 0 would reach this process's own group.
    return ok && pid > 0 ? pid : 0;
}

bool PrivatePulseServer::hold(bool held) {
    const int server = pid();
    return server > 0 && ::kill(server, held ? SIGSTOP : SIGCONT) == 0;
}

PrivatePulseServer::~PrivatePulseServer() {
    if (_dir.isEmpty()) return;
    if (const int server = pid(); server > 0) {
        // A held server would not hear the request to end until it goes on.
        ::kill(server, SIGCONT);
        ::kill(server, SIGTERM);
        // The server writes and removes its files in the folder as it ends: removed before it
        // has ended, the folder is left behind, empty.
        QElapsedTimer asked;
        // Signal 0 sends nothing and only asks whether the process exists. The daemon is not a
        // direct child, so it cannot be waited for.
        asked.start();
        while (::kill(server, 0) == 0 && asked.elapsed() < HANG_GUARD_MS) ::usleep(10000);
    }
    QDir(_dir).removeRecursively();
    // A server that never started changed nothing: the environment stays as the process had it.
    if (!_env_changed) return;
    if (_had_server)
        ::setenv("PULSE_SERVER", _old_server.constData(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    // Needs no else: the constructor has already removed the variable.
    if (_had_sink) ::setenv("PULSE_SINK", _old_sink.constData(), 1);
    if (_had_default_pcm)
        ::setenv(AlsaFileSink::kDefaultPcmVariable, _old_default_pcm.constData(), 1);
    else
        ::unsetenv(AlsaFileSink::kDefaultPcmVariable);
}

bool PrivatePulseServer::pactl(const QStringList& args, QString* out) {
    return run_pactl(_dir + QStringLiteral("/native"), args, out);
}

bool PrivatePulseServer::remove_sink() {
    // _module is kept after unloading, so a second call asks for a module that is gone and returns
    // false.
    return _running && pactl({QStringLiteral("unload-module"), _module});
}

int PrivatePulseServer::stream_count() {
    QString out;
    // Also 0 when pactl fails, for example while the server is held.
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &out)) return 0;
    // Skipping empty parts matters: empty output would otherwise split into one empty line and
    // count as a stream.
    return static_cast<int>(out.split('\n', Qt::SkipEmptyParts).size());
}

}  // namespace vantoli::test
