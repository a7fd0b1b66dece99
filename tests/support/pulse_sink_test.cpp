#include "support/pulse_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/engine.h"

namespace vantoli {
namespace {

AudioEngineStartRequest tone_request(const QTemporaryDir& dir) {
    const std::string path = dir.path().toStdString() + "/tone.wav";
    make_audio(path, "sine=frequency=440:sample_rate=48000:duration=60");
    AudioEngineStartRequest r;
    r.source = path;
    r.output_sample_rate = 48000;
    r.frames_per_buffer = 512;
    return r;
}

AudioEngineConfig engine_config() {
    AudioEngineConfig cfg;
    cfg.decode_channels = 2;
    cfg.ring_capacity_frames = 48000;
    return cfg;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Tests of one process share ALSA's configuration, read once: a test's own PulseAudio server is
// what plays even after an earlier test installed the exact-sample sink, and the sink is the
// default again once that server is gone.
TEST(PrivatePulseServer, PlaysOverAnExactSampleSinkInstalledEarlierAndGivesItBack) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    QTemporaryDir dir;
    const AudioEngineStartRequest request = tone_request(dir);
    {
        test::PrivatePulseServer server;
        if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
        sink.remove_file();
        AudioEngine e(engine_config());
        e.start(request);
        ASSERT_TRUE(wait_until([&] { return e.output_started(); })) << "nothing played";
        EXPECT_EQ(server.stream_count(), 1);
        e.stop();
        EXPECT_EQ(sink.file_size(), 0) << "the sink, not the server, took the sound";
    }
    AudioEngine e(engine_config());
    e.start(request);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    EXPECT_TRUE(wait_until([&] { return sink.file_size() > 0; })) << "the sink is the default again";
    e.stop();
}

// A server that could not be started leaves the environment as the process had it.
TEST(PrivatePulseServer, OneThatDoesNotStartLeavesTheEnvironmentAlone) {
    const std::optional<std::string> server_before = env("PULSE_SERVER");
    const std::optional<std::string> path = env("PATH");
    ::setenv("PULSE_SERVER", "unix:/nowhere/native", 1);
    {
        QTemporaryDir empty;
        ::setenv("PATH", empty.path().toLocal8Bit().constData(), 1);
        test::PrivatePulseServer server;
        if (path)
            ::setenv("PATH", path->c_str(), 1);
        else
            ::unsetenv("PATH");
        EXPECT_FALSE(server.running());
    }
    EXPECT_EQ(env("PULSE_SERVER"), std::optional<std::string>("unix:/nowhere/native"));
    if (server_before)
        ::setenv("PULSE_SERVER", server_before->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

// The environment variables a case sets or reads, restored as the process had them when it ends.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) _saved[name] = env(name);
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : _saved)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> _saved;
};

// A socket that takes connections (and answers none) at `path` while it lives: a server as far as
// a connect can tell.
class ListeningSocket {
public:
    explicit ListeningSocket(const QString& path) {
        const QByteArray p = path.toLocal8Bit();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (static_cast<std::size_t>(p.size()) >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd >= 0 && (::bind(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_fd, 4) != 0)) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~ListeningSocket() {
        if (_fd >= 0) ::close(_fd);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool ok() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// A test that CTest handed a sound server plays on it, and so does everything it starts; what
// cannot be followed stops the test instead of letting it play on (or skip for) another server.
TEST(PulseSinkSlots, ATestPlaysOnTheServerCTestHandedIt) {
    // Short paths: a socket address holds about 100 bytes, and TMPDIR may be long.
    QTemporaryDir shorter(QStringLiteral("/tmp/vps-XXXXXX"));
    ASSERT_TRUE(shorter.isValid());
    const QString base = shorter.path() + QStringLiteral("/p");
    ASSERT_EQ(test::PulseSink::slot_folder(base, 0), base);
    const QString slot2 = test::PulseSink::slot_folder(base, 2);
    ASSERT_TRUE(QDir().mkpath(slot2));
    ListeningSocket server(slot2 + QStringLiteral("/native"));
    ASSERT_TRUE(server.ok());

    struct Case {
        const char* what;
        std::map<std::string, std::string> ctest;  // CTest's variables as it sets them
        bool handed;
        bool fails;
        QString folder;  // the server's folder afterwards
    };
    const std::vector<Case> cases = {
        {"no hand-out (a run by hand)", {}, false, false, base},
        {"other resources only", {{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0", "gpus"},
                                  {"CTEST_RESOURCE_GROUP_0_GPUS", "id:1,slots:1"}},
         false, false, base},
        {"slot 0, the server every other test shares",
         {{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0", "audio"},
          {"CTEST_RESOURCE_GROUP_0_AUDIO", "id:0,slots:1"}},
         true, false, base},
        {"slot 2 in a second group", {{"CTEST_RESOURCE_GROUP_COUNT", "2"}, {"CTEST_RESOURCE_GROUP_0", "gpus"},
                                      {"CTEST_RESOURCE_GROUP_0_GPUS", "id:1,slots:1"},
                                      {"CTEST_RESOURCE_GROUP_1", "audio"},
                                      {"CTEST_RESOURCE_GROUP_1_AUDIO", "id:2,slots:1"}},
         true, false, slot2},
        {"a slot whose server does not run", {{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0", "audio"},
                                              {"CTEST_RESOURCE_GROUP_0_AUDIO", "id:3,slots:1"}},
         true, true, base},
        {"an id that is a path", {{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0", "audio"},
                                  {"CTEST_RESOURCE_GROUP_0_AUDIO", "id:../../x,slots:1"}},
         true, true, base},
        {"two slots of one server", {{"CTEST_RESOURCE_GROUP_COUNT", "1"}, {"CTEST_RESOURCE_GROUP_0", "audio"},
                                     {"CTEST_RESOURCE_GROUP_0_AUDIO", "id:0,slots:2"}},
         true, true, base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SavedEnvironment saved{"VANTOLI_TEST_PULSE_DIR", "PULSE_SERVER", "CTEST_RESOURCE_GROUP_COUNT",
                               "CTEST_RESOURCE_GROUP_0", "CTEST_RESOURCE_GROUP_0_GPUS", "CTEST_RESOURCE_GROUP_0_AUDIO",
                               "CTEST_RESOURCE_GROUP_1", "CTEST_RESOURCE_GROUP_1_AUDIO"};
        ::setenv("VANTOLI_TEST_PULSE_DIR", base.toLocal8Bit().constData(), 1);
        ::setenv("PULSE_SERVER", "unix:/before/native", 1);
        for (const auto& [name, value] : c.ctest) ::setenv(name.c_str(), value.c_str(), 1);

        const test::PulseSink::SlotTaken taken = test::PulseSink::take_ctest_slot();
        EXPECT_EQ(taken.handed, c.handed);
        EXPECT_EQ(!taken.error.isEmpty(), c.fails) << taken.error.toStdString();
        EXPECT_EQ(test::PulseSink::folder(), c.folder);
        const bool moved = c.handed && !c.fails;
        EXPECT_EQ(env("PULSE_SERVER"),
                  moved ? "unix:" + c.folder.toStdString() + "/native" : std::string("unix:/before/native"));
        // Taken, the hand-out is gone: a test program started again by the test stays on the slot.
        for (const auto& [name, value] : c.ctest)
            EXPECT_EQ(env(name.c_str()), moved ? std::nullopt : std::optional<std::string>(value)) << name;
        if (moved) {
            const test::PulseSink::SlotTaken again = test::PulseSink::take_ctest_slot();
            EXPECT_FALSE(again.handed);
            EXPECT_EQ(test::PulseSink::folder(), c.folder);
        }
    }
}

}  // namespace
}  // namespace vantoli
