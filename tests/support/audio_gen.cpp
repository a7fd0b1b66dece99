/*
 * Builds, measures and damages audio files, leaving the media work to the ffmpeg and ffprobe
 * command-line tools. Nearly every call turns its request into an argument list, passes it to
 * `run_tool`, and reads the answer from the tool's output or returns the path written; a failing
 * tool surfaces as IoError. The version that decodes several files at once starts its own
 * processes, so that they run together. The damage functions use no tool and edit bytes directly.
 * A counter for fresh file names is the one piece of state that calls share.
 */
#include "support/audio_gen.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <random>
#include <limits>
#include <nlohmann/json.hpp>

#include "vantoli/core/errors.h"

namespace vantoli {

namespace {

// Applies to each wait separately: `run_tool` may spend this long on the start and again on the
// finish, then five seconds more after a kill.
constexpr int kToolTimeoutMs = 120000;

// Shared by audio and picture names; atomic, so calls from several threads still draw different
// numbers.
std::atomic<int> g_counter{0};

// The process id keeps test processes sharing a folder apart, the counter keeps calls within one
// process apart. With process id 4321, the first call for "audio" and "mp3" gives
// audio-4321-0.mp3. The chained arg() calls would also fill a place marker inside the stem, so
// stems must hold none.
QString next_name(const QString& stem, const QString& ext) {
    return QStringLiteral("%1-%2-%3.%4")
        .arg(stem)
        .arg(QCoreApplication::applicationPid())
        .arg(g_counter.fetch_add(1))
        .arg(ext);
}

// Both streams are kept because the answers differ in where they arrive: ffprobe prints to
// standard output, while ffmpeg's volume measurement appears only in its log on standard error.
struct ToolResult {
    QByteArray out;
    QByteArray err;
};

// Runs a tool without a shell; throws IoError with its error output when it fails.
ToolResult run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.start();
    if (!p.waitForStarted(kToolTimeoutMs))
        throw IoError(program.toStdString() +
                      " could not be started: " + p.errorString().toStdString());
    // Waiting also drains both output pipes into QProcess's buffers, so a tool with much to say
    // does not block on a full pipe.
    if (!p.waitForFinished(kToolTimeoutMs)) {
        p.kill();
        // Gives the killed process time to end before `p` is destroyed.
        p.waitForFinished(5000);
        throw IoError(program.toStdString() +
                      " did not finish in time: " + args.join(' ').toStdString());
    }
    // Read before the exit check, because the exception quotes the error stream.
    ToolResult r{p.readAllStandardOutput(), p.readAllStandardError()};
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw IoError(program.toStdString() + " failed (exit " + std::to_string(p.exitCode()) +
                      "): " + r.err.trimmed().toStdString());
    return r;
}

// With the log at "error", standard error holds just what went wrong, which `run_tool` puts into
// its exception. "-y" replaces an existing file; without it ffmpeg would refuse, having no input
// to ask on.
QStringList ffmpeg_prefix() {
    return {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
}

// Doubles as the range check for the channel count: `generate_audio` calls it before anything is
// written, so 0 or 9 channels end in ValueError.
QString channel_layout(int channels) {
    switch (channels) {
        case 1:
            return "mono";
        case 2:
            return "stereo";
        case 3:
            return "3.0";
        case 4:
            return "quad";
        case 5:
            return "5.0";
        case 6:
            return "5.1";
        case 7:
            return "6.1";
        case 8:
            return "7.1";
        default:
            throw ValueError("audio channels must be 1 to 8");
    }
}

// Seventeen significant digits bring back the same double when read again, and QString::number
// uses a decimal point whatever the locale. 0.1 becomes 0.10000000000000001.
QString num(double v) {
    return QString::number(v, 'g', 17);
}

// An explicit expression wins over silence, and silence over the tone. Amplitude 0.5 at 440 Hz
// gives 0.5*sin(2*PI*440*t).
QString source_expression(const AudioParams& s) {
    if (!s.expression.isEmpty()) return s.expression;
    if (s.silence || s.amplitude == 0.0) return "0";
    return num(s.amplitude) + "*sin(2*PI*" + num(s.frequency) + "*t)";
}

QStringList codec_args(const AudioParams& s) {
    switch (s.codec) {
        case AudioCodec::MP3:
            return {"-c:a", "libmp3lame", "-id3v2_version", "3"};
        case AudioCodec::AAC:
            return {"-c:a", "aac"};
        case AudioCodec::VORBIS:
            return {"-c:a", "libvorbis"};
        case AudioCodec::OPUS:
            // Opus mapping family 0 covers mono and stereo only; family 1 defines the surround
            // layouts.
            return s.channels > 2 ? QStringList{"-c:a", "libopus", "-mapping_family", "1"}
                                  : QStringList{"-c:a", "libopus"};
        case AudioCodec::FLAC:
            return {"-c:a", "flac"};
        case AudioCodec::WAV:
            return {"-c:a", "pcm_s16le"};
    }
    return {};
}

// Decides how `generate_audio` embeds a cover: as a text comment for these codecs, as an attached
// picture stream for the others.
bool is_ogg(AudioCodec c) {
    return c == AudioCodec::VORBIS || c == AudioCodec::OPUS;
}

// Empty texts and numbers of 0 or less produce no argument at all, so the file gets no blank tag
// from them. Track 3 with a total of 12 becomes "3/12", without a total "3"; a total without a
// track is dropped.
QStringList tag_args(const AudioTags& t) {
    QList<QPair<QString, QString>> kv;
    auto add = [&](const char* key, const QString& value) {
        if (!value.isEmpty()) kv.append({QString::fromLatin1(key), value});
    };
    add("title", t.title);
    add("artist", t.artist);
    add("album", t.album);
    add("album_artist", t.album_artist);
    add("genre", t.genre);
    add("date", t.date);
    add("comment", t.comment);
    add("composer", t.composer);
    if (t.track > 0)
        add("track", t.track_total > 0 ? QStringLiteral("%1/%2").arg(t.track).arg(t.track_total)
                                       : QString::number(t.track));
    if (t.disc > 0) add("disc", QString::number(t.disc));
    kv.append(t.extra);
    QStringList args;
    // Each pair becomes two separate arguments. No shell sees them, so spaces and quotes in a
    // value need no escaping, but a key must not contain "=", where ffmpeg splits the pair.
    for (const auto& [k, v] : kv) args << "-metadata" << k + "=" + v;
    return args;
}

// Most significant byte first, as FLAC picture blocks store their integers: 300 is appended as 00
// 00 01 2c.
void append_be32(QByteArray& b, quint32 v) {
    b.append(char((v >> 24) & 0xff));
    b.append(char((v >> 16) & 0xff));
    b.append(char((v >> 8) & 0xff));
    b.append(char(v & 0xff));
}

// The output format drops the section name and separates the fields with "x", so a 64 by 48
// picture answers "64x48", which splits into exactly two parts.
QPair<int, int> image_size(const QString& path) {
    const ToolResult r =
        run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0:s=x", path});
    const QList<QByteArray> wh = r.out.trimmed().split('x');
    if (wh.size() != 2) throw IoError("cannot read the size of image " + path.toStdString());
    return {wh[0].toInt(), wh[1].toInt()};
}

// Ogg files carry their pictures as a FLAC picture block inside a comment.
QString ogg_picture_comment(const QString& image_path) {
    QFile f(image_path);
    if (!f.open(QIODevice::ReadOnly))
        throw IoError("cannot read cover image " + image_path.toStdString());
    const QByteArray data = f.readAll();
    // The escape ends before "P", which is no hex digit, so this compares four bytes. Whatever
    // lacks the PNG signature is labelled JPEG.
    const QByteArray mime = data.startsWith("\x89PNG") ? "image/png" : "image/jpeg";
    const QByteArray desc = "Cover (front)";
    const auto [w, h] = image_size(image_path);
    // The field order is fixed by the FLAC format, and each text or data field follows its own
    // length. For a PNG the fields before the picture data take 4+4+9+4+13+20 = 54 bytes.
    QByteArray block;
    append_be32(block, 3);  // front cover
    append_be32(block, quint32(mime.size()));
    block += mime;
    append_be32(block, quint32(desc.size()));
    block += desc;
    append_be32(block, quint32(w));
    append_be32(block, quint32(h));
    // Colour depth in bits per pixel; the 0 after it is the palette size, meaning the picture is
    // not indexed.
    append_be32(block, 24);
    append_be32(block, 0);
    append_be32(block, quint32(data.size()));
    block += data;
    // Comments are text, hence Base64, four characters for every three bytes. The result travels
    // as one command-line argument, so the system's limit on argument length bounds the picture
    // size.
    return "METADATA_BLOCK_PICTURE=" + QString::fromLatin1(block.toBase64());
}

}  // namespace

// The extension matters beyond the name: `generate_audio` names no output format, so ffmpeg picks
// the container from it. A caller's own `file_name` needs a fitting extension too.
QString audio_extension(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::MP3:
            return "mp3";
        case AudioCodec::AAC:
            return "m4a";
        case AudioCodec::VORBIS:
            return "ogg";
        case AudioCodec::OPUS:
            return "opus";
        case AudioCodec::FLAC:
            return "flac";
        case AudioCodec::WAV:
            return "wav";
    }
    return {};
}

QString generate_image(const QString& dir, const ImageSpec& wanted, const QString& file_name) {
    if (wanted.width <= 0 || wanted.height <= 0) throw ValueError("image size must be positive");
    const bool png = wanted.format == ImageFormat::PNG;
    const QString path = QDir(dir).filePath(
        file_name.isEmpty() ? next_name("cover", png ? "png" : "jpg") : file_name);
    QStringList args = ffmpeg_prefix();
    // The colour source never ends by itself; the limit of one frame is what lets ffmpeg finish.
    args << "-f"
         << "lavfi"
         << "-i"
         << QStringLiteral("color=c=%1:s=%2x%3").arg(wanted.color).arg(wanted.width).arg(wanted.height)
         << "-frames:v"
         << "1";
    // Encoder and output format are both spelled out, so the extension of a caller's `file_name`
    // has no say in the picture's format.
    if (png)
        args << "-c:v"
             << "png"
             << "-f"
             << "image2";
    else
        args << "-c:v"
             << "mjpeg"
             << "-pix_fmt"
             << "yuvj420p"
             << "-f"
             << "image2";
    args << path;
    run_tool("ffmpeg", args);
    return path;
}

// All request checks come before the first tool runs, so a rejected request leaves no file behind.
// With default parameters the source handed to ffmpeg is
// aevalsrc=exprs='0.5*sin(2*PI*440*t)':c=stereo:s=44100:d=1.
QString generate_audio(const QString& dir, const AudioParams& wanted) {
    // Written as a negation so that NaN, which compares false with everything, is rejected as
    // well.
    if (!(wanted.seconds > 0.0)) throw ValueError("audio length must be positive");
    if (wanted.sample_rate <= 0) throw ValueError("sample rate must be positive");
    if (wanted.amplitude < 0.0 || wanted.amplitude > 1.0)
        throw ValueError("amplitude must be between 0 and 1");
    const QString layout = channel_layout(wanted.channels);
    if (wanted.codec == AudioCodec::MP3 && wanted.channels > 2)
        throw ValueError("mp3 holds at most two channels");
    const bool want_cover = !wanted.cover_path.isEmpty() || wanted.cover.has_value();
    if (want_cover && wanted.codec == AudioCodec::WAV)
        throw ValueError("wav files hold no embedded cover");
    if (!QFileInfo(dir).isDir()) throw ValueError("no such folder: " + dir.toStdString());

    const QString ext = audio_extension(wanted.codec);
    const QString path =
        QDir(dir).filePath(wanted.file_name.isEmpty() ? next_name("audio", ext) : wanted.file_name);

    QString cover = wanted.cover_path;
    // An existing image takes precedence over a generated one. A generated cover stays in `dir`
    // beside the audio file.
    if (cover.isEmpty() && wanted.cover) cover = generate_image(dir, *wanted.cover);

    // Quoting keeps ',' and ':' of the expression inside the option value.
    const QString source = QStringLiteral("aevalsrc=exprs='%1':c=%2:s=%3:d=%4")
                               .arg(source_expression(wanted), layout)
                               .arg(wanted.sample_rate)
                               .arg(num(wanted.seconds));
    QStringList args = ffmpeg_prefix();
    args << "-f"
         << "lavfi"
         << "-i" << source;
    // The picture becomes the second input. Once one stream is mapped ffmpeg stops choosing by
    // itself, so the audio is mapped explicitly too. "copy" keeps the image's own encoding, and
    // the stream's title and comment become the picture's description and type.
    if (!cover.isEmpty() && !is_ogg(wanted.codec)) {
        args << "-i" << cover << "-map"
             << "0:a"
             << "-map"
             << "1:v"
             << "-c:v"
             << "copy"
             << "-disposition:v"
             << "attached_pic"
             << "-metadata:s:v"
             << "title=Album cover"
             << "-metadata:s:v"
             << "comment=Cover (front)";
    }
    // ffmpeg applies options to the next file named, so codec, bitrate and tags must stand after
    // the inputs and before the output path.
    args << codec_args(wanted);
    if (wanted.bitrate_kbps > 0) args << "-b:a" << QStringLiteral("%1k").arg(wanted.bitrate_kbps);
    args << tag_args(wanted.tags);
    if (!cover.isEmpty() && is_ogg(wanted.codec)) args << "-metadata" << ogg_picture_comment(cover);
    args << path;
    run_tool("ffmpeg", args);
    return path;
}

AudioProbe probe_audio(const QString& path) {
    const ToolResult r = run_tool(
        "ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path});
    using json = nlohmann::json;
    // The last argument turns off parse exceptions; bad text yields a discarded value, which
    // becomes an IoError below.
    const json j = json::parse(r.out.toStdString(), nullptr, false);
    if (j.is_discarded())
        throw IoError("ffprobe gave no readable answer for " + path.toStdString());
    // ffprobe writes duration, size, sample rate and bit rate as JSON strings, but channels, width
    // and height as numbers, hence the two ways of reading. A missing field gives an empty string,
    // which converts to 0.
    auto text = [](const json& o, const char* key) {
        return o.contains(key) && o[key].is_string()
                   ? QString::fromStdString(o[key].get<std::string>())
                   : QString();
    };
    // Inserting replaces an equal key. The container's tags are added first, so the audio stream's
    // value wins when both carry one.
    auto add_tags = [](QMap<QString, QString>& tags, const json& o) {
        if (!o.contains("tags") || !o["tags"].is_object()) return;
        for (const auto& [k, v] : o["tags"].items())
            if (v.is_string())
                tags.insert(QString::fromStdString(k).toLower(),
                            QString::fromStdString(v.get<std::string>()));
    };
    AudioProbe p;
    // The conditional yields a temporary, which the const reference keeps alive to the end of the
    // function.
    const json& fmt = j.contains("format") ? j["format"] : json::object();
    p.format_name = text(fmt, "format_name");
    p.duration = text(fmt, "duration").toDouble();
    p.size = text(fmt, "size").toLongLong();
    add_tags(p.tags, fmt);
    bool have_audio = false;
    for (const json& s : j.value("streams", json::array())) {
        const QString type = text(s, "codec_type");
        // The flag tells an embedded cover from a real video stream, which is not counted as one.
        const bool attached =
            s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1;
        if (type == "audio" && !have_audio) {
            have_audio = true;
            p.codec_name = text(s, "codec_name");
            p.sample_rate = text(s, "sample_rate").toInt();
            p.channels = s.value("channels", 0);
            p.channel_layout = text(s, "channel_layout");
            p.bit_rate = text(s, "bit_rate").toLongLong();
            add_tags(p.tags, s);
        } else if (type == "video" && attached && !p.has_cover) {
            p.has_cover = true;
            p.cover_codec = text(s, "codec_name");
            p.cover_width = s.value("width", 0);
            p.cover_height = s.value("height", 0);
        }
    }
    return p;
}

// The measurement is an informational log line, so the log level is left alone here and the error
// stream is read. A peak amplitude of 0.5 is 20*log10(0.5), reported as about -6.0 dB.
double audio_peak_dbfs(const QString& path) {
    const ToolResult r = run_tool("ffmpeg", {"-nostdin", "-hide_banner", "-i", path, "-af",
                                             "volumedetect", "-f", "null", "-"});
    static const QRegularExpression re(QStringLiteral("max_volume:\\s*(-?[0-9.]+|-inf) dB"));
    const auto m = re.match(QString::fromUtf8(r.err));
    if (!m.hasMatch()) throw IoError("no volume measured for " + path.toStdString());
    const QString v = m.captured(1);
    return v == "-inf" ? -std::numeric_limits<double>::infinity() : v.toDouble();
}

namespace {

// Errors of the decoder are the point of asking; the tool reports them and goes on. Without a
// limit on the share of frames that may fail, so that the tool decodes what it can.
QStringList decoded_seconds_args(const QString& path, int rate) {
    // One channel at a known rate makes the byte count a measure of time: four bytes a frame,
    // `rate` frames a second. "-vn" leaves an embedded cover out.
    return {"-nostdin", "-hide_banner", "-loglevel", "quiet", "-max_error_rate", "1", "-i", path, "-vn", "-ac", "1",
            "-ar", QString::number(rate), "-f", "f32le", "-"};
}

// The integer division comes first and drops a trailing part of a sample. 384000 bytes are 96000
// samples, at 48000 Hz 2.0 seconds. `rate` must not be 0.
double seconds_of_f32(const QByteArray& out, int rate) {
    return static_cast<double>(out.size() / static_cast<qsizetype>(sizeof(float))) / rate;
}

}  // namespace

// The decoded audio is held in memory as a whole, 192000 bytes for each second at the default
// rate.
double ffmpeg_decoded_seconds(const QString& path, int rate) {
    return seconds_of_f32(run_tool("ffmpeg", decoded_seconds_args(path, rate)).out, rate);
}

// Starts every tool before waiting for the first; results keep the order of `paths`. The paths
// must differ, since each decoded file is named after its source.
std::vector<double> ffmpeg_decoded_seconds(const QStringList& paths, int rate) {
    // Into files beside the sources: a tool that wrote into a pipe nobody reads yet would wait.
    std::vector<std::unique_ptr<QProcess>> tools;
    for (const QString& path : paths) {
        // QProcess can be neither copied nor moved, so the growing vector holds pointers.
        auto& p = tools.emplace_back(std::make_unique<QProcess>());
        p->setProgram("ffmpeg");
        p->setArguments(decoded_seconds_args(path, rate));
        p->setStandardOutputFile(path + ".decoded.f32");
        p->start();
    }
    std::vector<double> out;
    std::string failure;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        QProcess& p = *tools[i];
        const QString decoded = paths[static_cast<qsizetype>(i)] + ".decoded.f32";
        if (!p.waitForFinished(kToolTimeoutMs)) {
            p.kill();
            p.waitForFinished(5000);
        }
        // Just the first failure is kept, and the loop goes on: the remaining tools are still
        // waited for and their decoded files removed before the exception is thrown.
        if (failure.empty() && (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0))
            failure = "ffmpeg could not decode " + paths[static_cast<qsizetype>(i)].toStdString() + ": " +
                      p.readAllStandardError().trimmed().toStdString();
        out.push_back(static_cast<double>(QFileInfo(decoded).size() / static_cast<qint64>(sizeof(float))) / rate);
        QFile::remove(decoded);
    }
    if (!failure.empty()) throw IoError(failure);
    return out;
}

std::int64_t first_audio_packet_position(const QString& path) {
    // The read interval stops ffprobe after one packet, so a long file costs no full scan.
    const ToolResult r = run_tool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pos",
                                              "-read_intervals", "%+#1", "-of", "csv=p=0", path});
    bool ok = false;
    // Removes a comma the CSV output may leave at the end. Output that is not a number, such as
    // "N/A", fails the conversion and ends in IoError.
    const std::int64_t pos = QString::fromUtf8(r.out).trimmed().remove(',').toLongLong(&ok);
    if (!ok || pos < 0) throw IoError("ffprobe gave no packet position for " + path.toStdString());
    return pos;
}

namespace {

// `n` bytes of damage: zeros, or the fixed pseudo-random sequence.
QByteArray damage_bytes(std::int64_t n, Damage kind) {
    // A negative count gives an empty array.
    QByteArray bytes(static_cast<qsizetype>(std::max<std::int64_t>(0, n)), '\0');
    if (kind == Damage::RandomBytes) {
        // A new generator with the same seed on every call, and a sequence the C++ standard fixes:
        // equal lengths get equal bytes, and a shorter stretch is the beginning of a longer one.
        std::mt19937 gen(20240601u);
        for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

}  // namespace

void damage_file(const QString& path, std::int64_t offset, std::int64_t length, Damage kind) {
    QFile f(path);
    // Opening for writing alone would empty the file first.
    if (!f.open(QIODevice::ReadWrite)) throw IoError("cannot open " + path.toStdString() + " to damage it");
    const std::int64_t size = f.size();
    // In a file of 1000 bytes, offset 900 with length 300 damages the last 100 bytes; an offset
    // past the end damages none. The size never changes.
    const std::int64_t from = std::clamp<std::int64_t>(offset, 0, size);
    const std::int64_t n = std::clamp<std::int64_t>(length, 0, size - from);
    const QByteArray bytes = damage_bytes(n, kind);
    if (!f.seek(from) || f.write(bytes) != bytes.size())
        throw IoError("cannot damage " + path.toStdString() + ": " + f.errorString().toStdString());
}

QString inserted_copy(const QString& whole, const QString& copy, std::int64_t offset, std::int64_t length,
                      Damage kind) {
    QFile in(whole);
    if (!in.open(QIODevice::ReadOnly)) throw IoError("cannot read " + whole.toStdString());
    // The source is fully in memory before the target is opened and truncated.
    const QByteArray bytes = in.readAll();
    const auto at = static_cast<qsizetype>(std::clamp<std::int64_t>(offset, 0, bytes.size()));
    // The length is not limited by the file's size, unlike in `damage_file`. Three bytes put at
    // offset 4 of a 10-byte file give 4 + 3 + 6 = 13 bytes.
    const QByteArray put = damage_bytes(length, kind);
    QFile out(copy);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(bytes.left(at) + put + bytes.mid(at)) != bytes.size() + put.size())
        throw IoError("cannot write " + copy.toStdString());
    return copy;
}

QString damaged_copy(const QString& whole, const QString& copy, std::int64_t offset, std::int64_t length,
                     Damage kind) {
    // QFile::copy does not overwrite, so an old copy has to go first. `whole` and `copy` must
    // therefore be different files, or the source would be deleted here.
    QFile::remove(copy);
    if (!QFile::copy(whole, copy)) throw IoError("cannot copy " + whole.toStdString() + " to " + copy.toStdString());
    damage_file(copy, offset, length, kind);
    return copy;
}

void make_audio(const std::string& path, const std::string& input, std::string out_args) {
    // Float samples keep the test signals free of exact zeros.
    if (out_args.empty() && path.size() > 4 && path.substr(path.size() - 4) == ".wav")
        out_args = "-c:a pcm_f32le";
    QStringList args = ffmpeg_prefix();
    args << "-f" << "lavfi" << "-i" << QString::fromStdString(input);
    // Splits at spaces with no regard for quotes, so a single argument cannot contain one. "-ac 2
    // -c:a flac" becomes four arguments; an empty text adds none and leaves the codec to ffmpeg's
    // choice by extension.
    args << QString::fromStdString(out_args).split(' ', Qt::SkipEmptyParts);
    args << QString::fromStdString(path);
    run_tool("ffmpeg", args);
}

}  // namespace vantoli
