#pragma once

#include <QProcess>
#include <QString>
#include <optional>
#include <vector>

namespace vantoli::test {

// The real-time audio sink that scripts/start-test-audio.sh starts: a PulseAudio server whose
// null sink "vantoli_null" plays at the pace of a real device, and whose monitor `parec` records.
class PulseSink {
public:
    static constexpr const char* kSinkName = "vantoli_null";

    // The folder of the server this process plays on: VANTOLI_TEST_PULSE_DIR, else the place the
    // start script picks.
    static QString folder();
    // The folder of the start script's server slot `slot` when slot 0's is `base`, as
    // `scripts/start-test-audio.sh --folder` prints it.
    static QString slot_folder(const QString& base, unsigned slot);
    // The server's socket when it is running, else nothing (tests then skip).
    static std::optional<QString> socket();

    // What take_ctest_slot found.
    struct SlotTaken {
        bool handed = false;  // CTest handed this process a server ("audio")
        unsigned slot = 0;
        QString error;  // a hand-out that cannot be followed: the test must not run
    };
    // Follows CTest's resource allocation: a test that CTest handed one of the start script's
    // servers (its resource "audio", CTEST_RESOURCE_GROUP_<n>_AUDIO=id:<slot>,slots:1) plays on
    // that server: VANTOLI_TEST_PULSE_DIR and PULSE_SERVER name it from then on, for this process
    // and every program it starts, and CTest's variables go, so a test program a test starts
    // again does not take the slot a second time. A server other than slot 0 must answer: no test
    // that was handed one skips for want of it. Changes nothing when CTest handed nothing (a run
    // by hand). Call it while the process has one thread.
    static SlotTaken take_ctest_slot();
    // Points this process's PulseAudio clients (the ALSA "pulse" device among them) at the
    // server and at a null sink of this process's own, so that tests running side by side never
    // hear one another; call before PortAudio is first initialised. False when no server runs.
    // The sink is unloaded when the process ends normally.
    static bool use_in_this_process();
    // The sink that use_in_this_process chose (empty before).
    static QString sink_name();

    // A silent low-latency stream into this process's sink while it lives. An idle null sink
    // renders in blocks of up to 2 s, so a new stream's first audio waits for the next block,
    // which no real device does; measurements of start and seek latency keep it awake with this.
    // Waits until the sink renders in short blocks. The stream also ends when the process dies.
    class KeepAwake {
    public:
        KeepAwake();
        ~KeepAwake();
        KeepAwake(const KeepAwake&) = delete;
        KeepAwake& operator=(const KeepAwake&) = delete;

    private:
        QProcess _pacat;
    };

    // Records the monitor of this process's sink as 32-bit float stereo at 48 kHz into a file,
    // until stopped.
    class Recorder {
    public:
        explicit Recorder(QString file_path);
        ~Recorder();
        Recorder(const Recorder&) = delete;
        Recorder& operator=(const Recorder&) = delete;

        bool start();
        void stop();
        qint64 bytes_recorded() const;
        std::vector<float> samples() const;

    private:
        QString _path;
        QProcess _parec;
    };
};

// A PulseAudio server of one test's own, with one null sink, to take away while something plays
// into it: with no other sink to move the stream to, the server ends the stream, as a device
// that is unplugged ends it. While it lives, this process's PulseAudio clients (the ALSA "pulse"
// device, and so ALSA's default, even over an exact-sample sink installed earlier) reach it; the
// environment is restored when it goes.
class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // False when no server could be started (tests then skip).
    bool running() const { return _running; }
    // Unloads the sink; true when the server did.
    bool remove_sink();
    // The streams that play into the server now.
    int stream_count();
    // Stops the server's process, which then answers nothing (a sound server that hangs: a
    // client's connect waits for it), or lets it go on; true when the signal was sent.
    bool hold(bool held);

private:
    bool pactl(const QStringList& args, QString* out = nullptr);
    // The server's process id from its pid file; 0 when unknown.
    int pid() const;

    QString _dir;
    bool _running = false;
    QString _module;
    QByteArray _old_server, _old_sink, _old_default_pcm;
    bool _had_server = false, _had_sink = false, _had_default_pcm = false;
    bool _env_changed = false;
};

}  // namespace vantoli::test
