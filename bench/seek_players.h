#pragma once

// What the benchmarks that time a seek in the real program beside mpv share: how each player is
// started and driven (the program through its browser remote's page, mpv through its control
// socket), and one timed start of either, heard at this process's own null sink.

#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bench_process.h"
#include "sink_monitor.h"

namespace vantoli::bench {

// How one player is started, told that its source is ready for seeking, and told to seek.
struct Player {
    QString program;
    QStringList args;
    // Made ready once the player sounds (a socket connected); false when that failed.
    std::function<bool()> connect;
    // Waits until the player holds what its seeks need, for a profile in `home`; false when it
    // did not come. At once unless a benchmark sets its own.
    std::function<bool(const QString& home)> ready = [](const QString&) { return true; };
    // A profile folder copied into each run's fresh one before the start (a stored library);
    // none when empty.
    QString profile;
    // Sends a seek to `fraction` of the chapter; false when it could not be sent.
    std::function<bool(double fraction)> seek;
    // Where the player says it plays, as a fraction of the chapter; none when it does not say
    // within a second.
    std::function<std::optional<double>()> position;
};

// Keeps Qt's events going for `seconds`, asleep while none come (a pump that polls would take
// a processor from the players it measures).
inline void idle_for(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), &loop, &QEventLoop::quit);
    loop.exec();
}

// The program headless (`--ui web`) on a free port, playing `source`, driven through `page`;
// the one measured (bench_process.h) unless `program` names another.
inline Player vantoli_player(const QString& source, QWebSocket& page, const QString& program = measured_program()) {
    const int port = free_local_port();
    Player p;
    p.program = program;
    p.args = {"--ui", "web", "--host", "127.0.0.1", "--port", QString::number(port), "--play_file", source};
    p.connect = [&page, port] {
        page.abort();
        page.open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
        return pump_until([&] { return page.state() == QAbstractSocket::ConnectedState; }, 5.0);
    };
    p.seek = [&page](double fraction) {
        page.sendTextMessage(QString(R"({"cmd": "CMD_SEEK", "data": {"VALUE": %1}})").arg(fraction));
        page.flush();
        return page.state() == QAbstractSocket::ConnectedState;
    };
    // The page is told the position twenty times a second; the next report after the call counts.
    p.position = [&page]() -> std::optional<double> {
        std::optional<double> at;
        QEventLoop loop;
        const auto got = QObject::connect(&page, &QWebSocket::textMessageReceived, &loop, [&](const QString& text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            if (frame.value("type").toString() != "transport_progress") return;
            at = frame.value("data").toObject().value("pos_norm").toDouble();
            loop.quit();
        });
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(got);
        return at;
    };
    return p;
}

// mpv without video playing `source`, with `options` before it, driven through its control
// socket at `socket_path` ("absolute-percent", which mpv carries out exactly).
inline Player mpv_player(const QString& source, const QString& socket_path, QLocalSocket& control,
                         const QStringList& options = {}) {
    Player p;
    p.program = "mpv";
    p.args = QStringList{"--no-video", "--really-quiet", "--input-ipc-server=" + socket_path} + options;
    p.args << source;
    p.connect = [&control, socket_path] {
        control.abort();
        return pump_until(
            [&] {
                control.connectToServer(socket_path);
                return control.waitForConnected(50);
            },
            5.0);
    };
    p.seek = [&control](double fraction) {
        control.write(QByteArray(R"({"command": ["seek", )") + QByteArray::number(fraction * 100.0) +
                      R"(, "absolute-percent"]})" + "\n");
        return control.waitForBytesWritten(2000);
    };
    // Asked on the control socket; mpv answers each request on a line that repeats its id.
    p.position = [&control, next_id = std::make_shared<int>(1000)]() -> std::optional<double> {
        const int id = ++*next_id;
        control.readAll();
        control.write(QByteArray(R"({"command": ["get_property", "percent-pos"], "request_id": )") +
                      QByteArray::number(id) + "}\n");
        const auto end = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < end && control.waitForReadyRead(100)) {
            while (control.canReadLine()) {
                const QJsonObject reply = QJsonDocument::fromJson(control.readLine()).object();
                if (reply.value("request_id").toInt() == id && reply.value("error").toString() == "success")
                    return reply.value("data").toDouble() / 100.0;
            }
        }
        return std::nullopt;
    };
    return p;
}

// One start of a player: the sink read from before it, a fresh profile of its own (in a folder
// named from `home_prefix`) that reaches no network, its output dropped. The player is ended
// when the run goes.
struct PlayerRun {
    SinkMonitor monitor;
    QTemporaryDir home;
    QProcess process;

    explicit PlayerRun(const QString& home_prefix) : home(QDir::tempPath() + "/" + home_prefix + "-XXXXXX") {
        process.setProcessEnvironment(offline_environment(home.path()));
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    ~PlayerRun() { end_process(process); }
    PlayerRun(const PlayerRun&) = delete;
    PlayerRun& operator=(const PlayerRun&) = delete;

    // Fills the fresh profile with a copy of `from`; false when it could not be copied.
    bool seed(const QString& from) {
        std::error_code ec;
        std::filesystem::copy(from.toStdString(), home.path().toStdString(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                              ec);
        return !ec;
    }

    // Starts reading the sink, settled; false, with `failure` set, when parec did not start.
    bool listen(QString* failure) {
        if (monitor.start_settled()) return true;
        *failure = "parec did not start";
        return false;
    }
};

}  // namespace vantoli::bench
