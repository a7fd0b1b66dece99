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

    // The server's socket when it is running, else nothing (tests then skip).
    static std::optional<QString> socket();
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
