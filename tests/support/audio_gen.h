#pragma once

// Audio files for tests, made on the spot with the ffmpeg command-line tool, so that no audio
// file is ever committed. Every call runs ffmpeg once (twice with a generated cover) and throws
// IoError with ffmpeg's own error text when it fails, ValueError for a request that no file of
// that kind can satisfy.

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantoli {

enum class AudioCodec {
    MP3,     // libmp3lame in .mp3 with ID3v2.3 tags; 1 or 2 channels
    AAC,     // AAC in .m4a
    VORBIS,  // Vorbis in .ogg
    OPUS,    // Opus in .opus (always decodes at 48000 Hz)
    FLAC,    // .flac
    WAV,     // 16-bit PCM in .wav with RIFF INFO tags; no cover
};

enum class ImageFormat { PNG, JPEG };

// A plain one-colour picture.
struct ImageSpec {
    ImageFormat format = ImageFormat::PNG;
    int width = 64;
    int height = 64;
    QString color = "red";  // any colour name or 0xRRGGBB that ffmpeg knows
};

struct AudioTags {
    QString title;
    QString artist;
    QString album;
    QString album_artist;
    QString genre;
    QString date;
    QString comment;
    QString composer;
    int track = 0;        // 0: none
    int track_total = 0;  // written as "track/total" when both are set
    int disc = 0;
    QList<QPair<QString, QString>> extra;  // any other keys, in ffmpeg's generic names
};

struct AudioParams {
    AudioCodec codec = AudioCodec::WAV;
    double seconds = 1.0;
    int sample_rate = 44100;
    int channels = 2;  // 1 to 8
    // A sine of this frequency and peak amplitude (0..1) on every channel; silence when
    // `silence` is set or the amplitude is 0.
    double frequency = 440.0;
    double amplitude = 0.5;
    bool silence = false;
    // An ffmpeg aevalsrc expression of t (and n, s) that replaces tone and silence, e.g.
    // "if(lt(t,0.5),0.8*sin(2*PI*440*t),0)". Use "|" between per-channel expressions.
    QString expression;
    int bitrate_kbps = 0;  // lossy codecs; 0 keeps the encoder's default
    AudioTags tags;
    // An embedded front cover: an existing image file, or one generated from `cover`.
    QString cover_path;
    std::optional<ImageSpec> cover;
    QString file_name;  // default: a fresh name with the codec's extension
};

QString audio_extension(AudioCodec codec);  // "mp3", "m4a", "ogg", "opus", "flac", "wav"

// Writes the file into `dir` (which must exist) and returns its path.
QString generate_audio(const QString& dir, const AudioParams& wanted);

// Writes a picture into `dir` and returns its path.
QString generate_image(const QString& dir, const ImageSpec& wanted, const QString& file_name = {});

// Renders an ffmpeg lavfi source graph (say "sine=f=440:d=2") to `path` with the extra output
// arguments; a .wav without arguments gets float samples, which keep test signals free of exact
// zeros. Throws IoError with ffmpeg's text when it fails.
void make_audio(const std::string& path, const std::string& input, std::string out_args = "");

// What ffprobe sees in a file.
struct AudioProbe {
    QString format_name;  // e.g. "mp3", "ogg", "mov,mp4,m4a,3gp,3g2,mj2"
    double duration = 0.0;
    std::int64_t size = 0;
    QString codec_name;  // of the first audio stream
    int sample_rate = 0;
    int channels = 0;
    QString channel_layout;
    std::int64_t bit_rate = 0;
    // Container and audio stream tags together, keys in lower case ("title", "track", ...).
    QMap<QString, QString> tags;
    bool has_cover = false;
    QString cover_codec;  // "png" or "mjpeg"
    int cover_width = 0;
    int cover_height = 0;
};

AudioProbe probe_audio(const QString& path);

// Seconds of audio the ffmpeg command-line tool decodes from the file (at `rate`), passing over
// what it cannot decode as the tool does; 0 when it decodes nothing.
double ffmpeg_decoded_seconds(const QString& path, int rate = 48000);

// The byte position of the first packet of the file's first audio stream, as ffprobe sees it:
// where the audio begins after the headers.
std::int64_t first_audio_packet_position(const QString& path);

// What a damaged stretch of a file holds.
enum class Damage { Zeros, RandomBytes };

// Overwrites `length` bytes of the file from `offset` (both clamped to the file) with zeros or
// with bytes of a fixed pseudo-random sequence (the same for every call).
void damage_file(const QString& path, std::int64_t offset, std::int64_t length, Damage kind);

// A copy of `whole` at `copy` (replacing any file there) with `length` bytes from `offset` damaged;
// returns `copy`.
QString damaged_copy(const QString& whole, const QString& copy, std::int64_t offset, std::int64_t length,
                     Damage kind);

// A copy of `whole` at `copy` (replacing any file there) with `length` bytes of `kind` put in at
// `offset` (clamped to the file), everything after them moved on: a download that took a chunk
// twice, or bytes of another stream spliced in. Returns `copy`.
QString inserted_copy(const QString& whole, const QString& copy, std::int64_t offset, std::int64_t length,
                      Damage kind);

// Seconds of audio the ffmpeg command-line tool decodes from each file, as ffmpeg_decoded_seconds
// gives them, the tools run side by side.
std::vector<double> ffmpeg_decoded_seconds(const QStringList& paths, int rate = 48000);

// The kinds of files books come in, as make_audio's output arguments for a stereo tone.
struct BookFormat {
    const char* name;
    const char* file;  // a file name with the kind's extension
    const char* args;
};
inline constexpr BookFormat kBookFormats[] = {
    {"MP3", "chapter.mp3", "-ac 2 -c:a libmp3lame -b:a 128k"},
    {"M4B", "chapter.m4b", "-ac 2 -c:a aac -b:a 128k -movflags +faststart -f mp4"},
    {"FLAC", "chapter.flac", "-ac 2 -c:a flac"},
};

// The loudest sample of the file in dBFS, as ffmpeg measures it (about -91 for silence).
double audio_peak_dbfs(const QString& path);

}  // namespace vantoli
