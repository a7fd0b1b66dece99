#include "support/alsa_file_sink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/pulse_sink.h"

namespace vantoli::test {

QString install_alsa_file_sink_in(const QString& home) {
    const QString dir = home + QStringLiteral("/audio-sink");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/output.f32");
    // "!" replaces whatever the system makes the default, and PortAudio's ALSA host API takes
    // the PCM named "default" as its default output device. ALSA reads its configuration once
    // a process, so the install lasts as long as the process; the default is therefore
    // resolved at every open, through a variable, so that a test that plays into a PulseAudio
    // server of its own (PrivatePulseServer) reaches it whatever ran before it.
    const QByteArray sink_conf = QByteArrayLiteral("pcm.vantoli_file_sink {\n"
                                                   "    type file\n"
                                                   "    slave.pcm \"null\"\n"
                                                   "    file \"") +
                                 QFile::encodeName(path) +
                                 QByteArrayLiteral("\"\n"
                                                   "    format \"raw\"\n"
                                                   "}\n"
                                                   "pcm.!default {\n"
                                                   "    @func refer\n"
                                                   "    name {\n"
                                                   "        @func concat\n"
                                                   "        strings [ \"pcm.\" { @func getenv vars [ ") +
                                 QByteArray(AlsaFileSink::kDefaultPcmVariable) +
                                 QByteArrayLiteral(" ] default \"vantoli_file_sink\" } ]\n"
                                                   "    }\n"
                                                   "}\n"
                                                   "ctl.!default {\n"
                                                   "    type hw\n"
                                                   "    card 0\n"
                                                   "}\n");
    // The system configuration makes PulseAudio the default through a hook that runs after
    // every configuration file has been read, whenever a PulseAudio server answers. The sink
    // is therefore loaded by a hook of its own, which comes later and so wins.
    const QString sink_conf_path = dir + QStringLiteral("/sink.conf");
    const QByteArray asoundrc = QByteArrayLiteral("@hooks [\n"
                                                  "    {\n"
                                                  "        func load\n"
                                                  "        files [ \"") +
                                QFile::encodeName(sink_conf_path) +
                                QByteArrayLiteral("\" ]\n"
                                                  "        errors false\n"
                                                  "    }\n"
                                                  "]\n");
    const auto write_file = [](const QString& file, const QByteArray& bytes) {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write " + file.toStdString());
    };
    write_file(sink_conf_path, sink_conf);
    write_file(home + QStringLiteral("/.asoundrc"), asoundrc);
    return path;
}

const AlsaFileSink& AlsaFileSink::install() {
    static const AlsaFileSink sink = [] {
        const char* home = std::getenv("VANTOLI_TEST_HOME");
        if (!home || !*home) throw std::runtime_error("the exact-sample sink needs the private test HOME");
        const QString path = install_alsa_file_sink_in(QString::fromLocal8Bit(home));
        // The sink needs no sound server, yet ALSA's configuration and PortAudio's device scan
        // both ask the PulseAudio server whether it runs, and wait for its answer: a shared
        // server that stalls under other tests' load would stall every start here past the
        // output's open time-out. Unless this process plays through that server itself, its
        // clients are pointed at a socket where nothing listens, and they give up at once.
        if (PulseSink::sink_name().isEmpty()) {
            const QByteArray nowhere = "unix:" + QFile::encodeName(QFileInfo(path).path()) + "/no-sound-server";
            ::setenv("PULSE_SERVER", nowhere.constData(), 1);
        }
        return AlsaFileSink(path);
    }();
    return sink;
}

qint64 AlsaFileSink::file_size() const { return QFileInfo(_path).exists() ? QFileInfo(_path).size() : 0; }

std::vector<float> AlsaFileSink::read_samples() const { return read_float_samples(_path); }

std::vector<float> read_float_samples(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    std::vector<float> out(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    // A file read before anything was played is empty, and memcpy must not be given the null
    // buffer of an empty vector.
    if (!out.empty()) std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

void AlsaFileSink::remove_file() const { QFile::remove(_path); }

std::size_t first_audible_frame(const std::vector<float>& samples, std::size_t channels, std::size_t from_frame) {
    const std::size_t frames = samples.size() / channels;
    for (std::size_t i = from_frame; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            if (samples[i * channels + c] != 0.0f) return i;
    return frames;
}

std::vector<float> played(const std::vector<float>& samples, std::size_t channels) {
    // Through plain pointers: a recording of minutes holds millions of frames, and the sanitizer
    // build runs this unoptimised, where an iterator insert a frame costs seconds.
    std::vector<float> out(samples.size());
    const float* in = samples.data();
    const float* const end = in + (samples.size() / channels) * channels;
    float* kept = out.data();
    for (; in != end; in += channels) {
        bool silent = true;
        for (std::size_t c = 0; c < channels; ++c) silent = silent && in[c] == 0.0f;
        if (silent) continue;
        for (std::size_t c = 0; c < channels; ++c) *kept++ = in[c];
    }
    out.resize(static_cast<std::size_t>(kept - out.data()));
    return out;
}

}  // namespace vantoli::test
