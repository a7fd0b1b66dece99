#pragma once

#include <QString>
#include <cstddef>
#include <vector>

namespace vantoli::test {

// The exact-sample audio sink: ALSA's default PCM of this test process becomes the `file` plugin
// over `null`, so PortAudio's default output device writes every sample it plays, as raw 32-bit
// float little-endian interleaved frames, into one file in the private test HOME. It runs faster
// than real time.
//
// `install` writes ~/.asoundrc (HOME is the private folder test_main sets up) and, unless the
// process already plays through the PulseAudio test server, points its PulseAudio clients at no
// server; call it before PortAudio is first initialised in the process. Each stream open starts
// the file afresh.
class AlsaFileSink {
public:
    static const AlsaFileSink& install();

    // Names, while set, the ALSA PCM that is the default instead of the sink (e.g. "pulse"),
    // from the next open on.
    static constexpr const char* kDefaultPcmVariable = "VANTOLI_TEST_ALSA_DEFAULT";

    QString file_path() const { return _path; }
    // Bytes written so far (0 when there is no file yet).
    qint64 file_size() const;
    // Every sample in the file.
    std::vector<float> read_samples() const;
    // Deletes the file so a later check cannot see an earlier stream's output.
    void remove_file() const;

private:
    explicit AlsaFileSink(QString path) : _path(std::move(path)) {}
    QString _path;
};

// The same sink for a program a test starts with its own `home`: writes the home's .asoundrc and
// the sink's configuration beside it, and returns the file the program's default output device
// writes. The program's PulseAudio clients are the test's to point elsewhere (PULSE_SERVER).
QString install_alsa_file_sink_in(const QString& home);

// Every sample of a file of raw 32-bit float samples in this machine's byte order (nothing when
// the file cannot be read); a trailing part of a sample is left out.
std::vector<float> read_float_samples(const QString& path);

// Index of the first frame with a non-zero sample, or `frames` when all are zero. Output devices
// put silence of their own before the first played block, so tests look for where audio begins.
std::size_t first_audible_frame(const std::vector<float>& samples, std::size_t channels, std::size_t from_frame = 0);

// The frames that carry audio, in order. The output plays silence of its own before the first
// block and whenever the ring runs dry (the sink runs faster than real time), so silent frames
// are left out; the test signals have no silent frames of their own.
std::vector<float> played(const std::vector<float>& samples, std::size_t channels = 2);

}  // namespace vantoli::test
