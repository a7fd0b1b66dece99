// Two further extractors a caller may hand the metadata service in place of the default one:
// FFmpeg's command-line probe, and FFmpeg's libraries in process.

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

namespace {

// Absent, null, false, zero and the empty text count as no value.
bool is_empty_value(const Json* v) {
    if (!v) return true;
    switch (v->type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !v->get<bool>();
        case Json::value_t::number_integer:
            return v->get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return v->get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return v->get<double>() == 0.0;
        // Empty arrays and objects count as no value too. The text "0" is not empty, so it goes on
        // to be parsed as a number.
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object:
            return v->empty();
        default:
            return true;
    }
}

// The result points into obj, so obj must outlive it and stay unchanged. A missing key gives
// nullptr, while a key holding JSON null gives a pointer to that null; is_empty_value treats both
// alike. The throw on a non-object ends up in one of the catch blocks of
// FFprobeExtractor::extract.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) throw TypeError("not an object");
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Callers filter with is_empty_value first, so false and 0 never reach this as tag values.
// Integers, arrays and objects take their JSON spelling from dump().
QString text_of(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get_ref<const std::string&>());
    if (v.is_number_float()) return QString::fromStdString(format_float_repr(v.get<double>()));
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::fromStdString(v.dump());
}

QString text_or_empty(const Json* v) { return is_empty_value(v) ? QString() : text_of(*v); }

// The one integer rule: a text must be a whole decimal number, a number is truncated toward
// zero; anything else throws.
std::int64_t integer_of(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected as well. The bound lies just under 2^63 (about 9.223e18), which keeps the cast
        // below defined.
        if (!(t > -9.2e18 && t < 9.2e18)) throw ValueError("number out of range");
        return static_cast<std::int64_t>(t);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const auto n = parse_whole_number(QString::fromStdString(v.get_ref<const std::string&>()));
        if (!n) throw ValueError("not a whole number");
        return *n;
    }
    throw TypeError("not a number");
}

// Goes through text so that a JSON number 3 and a JSON text "3" take the same route through
// parse_tag_number.
std::int64_t num_of(const Json* v) {
    return is_empty_value(v) ? 0 : parse_tag_number(text_of(*v));
}

double seconds_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const double d = strip_blanks(QString::fromStdString(v.get_ref<const std::string&>())).toDouble(&ok);
        if (ok) return d;
    }
    throw ValueError("not a number");
}

// Fractions of a millisecond are dropped, not rounded: 1.9996 s gives 1999. The negated test also
// throws on NaN and infinity, which a text duration can yield.
std::int64_t ms_of_seconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (!(ms > -9.2e18 && ms < 9.2e18)) throw ValueError("duration out of range");
    return static_cast<std::int64_t>(ms);
}

// The text of a container metadata key, matched with its case; empty when absent.
QString dict_text(const AVDictionary* md, const char* key) {
    const AVDictionaryEntry* t = av_dict_get(md, key, nullptr, AV_DICT_MATCH_CASE);
    return t && t->value ? QString::fromUtf8(t->value) : QString();
}

// Order in keys is priority. A key that is present but holds empty text is passed over, so a later
// spelling can still supply the value.
QString first_dict_text(const AVDictionary* md, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const QString v = dict_text(md, k);
        if (!v.isEmpty()) return v;
    }
    return {};
}

// Only local paths are tested on disk; a network source goes straight to the probe or the library,
// which finds out for itself whether it opens.
bool unreadable_local(const QString& path) {
    return !describe_media_source(path).is_network() && !metadata_detail::is_regular_file(path);
}

}  // namespace

QStringList FFprobeExtractor::arguments_for(const QString& path) {
    const QString target = describe_media_source(path).is_network()
                               ? path
                               : QString::fromStdString(ffmpeg_open_url(path.toStdString()));
    // -show_format and -show_streams produce the "format" and "streams" members that extract
    // reads. The whitelist limits which protocols the probe may open. The target follows -i so
    // that a name starting with a dash is not taken for an option. As a list passed without a
    // shell, the arguments need no quoting.
    return {QStringLiteral("-v"),           QStringLiteral("error"),
            QStringLiteral("-print_format"), QStringLiteral("json"),
            QStringLiteral("-show_format"),  QStringLiteral("-show_streams"),
            QStringLiteral("-protocol_whitelist"), QStringLiteral("file,http,https,tcp,tls,crypto"),
            QStringLiteral("-i"),           target};
}

MetadataEntry FFprobeExtractor::extract(std::int64_t track_id, const QString& path) {
    MetadataEntry e(track_id, path);
    try {
        if (unreadable_local(path)) return e;
        QProcess probe;
        // Error text must stay out of standard output, or it would mix with the JSON parsed below.
        probe.setProcessChannelMode(QProcess::SeparateChannels);
        probe.start(_ffprobe, arguments_for(path), QIODevice::ReadOnly);
        if (!probe.waitForStarted(10000)) return e;
        const CancelToken stop = current_scan_stop();
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(metadata_detail::REMOTE_PROBE_DEADLINE_SEC));
        QByteArray out;
        // Waits in 100 ms slices so that a stop request or the deadline is noticed soon, and
        // empties the pipes on each turn.
        while (!probe.waitForFinished(100)) {
            out += probe.readAllStandardOutput();
            probe.readAllStandardError();  // never read, but drained so the child never blocks
            if (stop.cancelled() || std::chrono::steady_clock::now() >= deadline) {
                probe.kill();
                // kill() does not wait for the process to end, so give it up to five seconds to go
                // before the QProcess is destroyed.
                probe.waitForFinished(5000);
                return e;
            }
        }
        // Collects what arrived during the last wait, which the loop body did not see.
        out += probe.readAllStandardOutput();
        if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) return e;

        const QString text = QString::fromUtf8(out);
        // Empty output is treated as an empty object, so it follows the same path as a report
        // without any fields.
        const Json root = parse_json_text(text.isEmpty() ? std::string("{}") : text.toStdString(), JsonSyntax::Standard);
        if (!root.is_object()) return e;
        const Json* fp = member(root, "format");
        // An absent "format" becomes an empty object, because member() throws on anything else.
        // The copies must stay in scope: the pointers taken below point into them.
        const Json format = is_empty_value(fp) ? Json::object() : *fp;
        const Json* tp = member(format, "tags");
        const Json tags = is_empty_value(tp) ? Json::object() : *tp;

        e.title = text_or_empty(member(tags, "title"));
        e.artist = text_or_empty(member(tags, "artist"));
        e.album = text_or_empty(member(tags, "album"));

        const Json* dur = member(format, "duration");
        // Duration and bit rate each have their own try, so an unreadable value such as "N/A"
        // zeroes that field alone and reading goes on. A duration of "245.5" gives 245500.
        try {
            e.dur_ms = is_empty_value(dur) ? 0 : ms_of_seconds(seconds_of(*dur));
        } catch (const std::exception&) {
            e.dur_ms = 0;
        }
        const Json* br = member(format, "bit_rate");
        try {
            e.bitrate = is_empty_value(br) ? 0 : integer_of(*br);
        } catch (const std::exception&) {
            e.bitrate = 0;
        }

        try {
            std::int64_t sr = 0;
            const Json* sp = member(root, "streams");
            const Json streams = is_empty_value(sp) ? Json::array() : *sp;
            for (const Json& s : streams) {
                const Json* type = member(s, "codec_type");
                // Other streams, such as embedded cover pictures, are skipped; the break below
                // makes the first audio stream the only one used.
                if (text_or_empty(type) != u"audio") continue;
                const Json* rate = member(s, "sample_rate");
                if (!is_empty_value(rate)) sr = integer_of(*rate);
                const Json* ch = member(s, "channels");
                // The inner try keeps a bad channel count from discarding the sample rate already
                // held in sr, which is stored only after the loop.
                try {
                    e.channels = is_empty_value(ch) ? 0 : integer_of(*ch);
                } catch (const std::exception&) {
                    e.channels = 0;
                }
                break;
            }
            e.sample_rate = sr;
        } catch (const std::exception&) {
            e.sample_rate = 0;
        }

        e.track_no = num_of(member(tags, "track"));
        e.disc_no = num_of(member(tags, "disc"));
    } catch (const std::exception&) {
        // A report that cannot be read leaves the entry as filled so far.
    }
    return e;
}

MetadataEntry FfAVExtractor::extract(std::int64_t track_id, const QString& path) {
    MetadataEntry e(track_id, path);
    try {
        if (unreadable_local(path)) return e;
        const bool network = describe_media_source(path).is_network();
        // Declared outside the inner try because fmt and md point into the opened input, which
        // must live until the last field is read.
        std::unique_ptr<FfmpegInput> input;
        try {
            input = FfmpegInput::open(path.toStdString(), FfmpegOpenSettings{},
                                      metadata_detail::probe_interrupt(network));
        } catch (const std::exception&) {
            return e;
        }
        const AVFormatContext* fmt = input->ctx();
        const AVDictionary* md = fmt->metadata;
        e.title = dict_text(md, "title");
        // dict_text matches case exactly, so each spelling to be accepted has to be listed.
        e.artist = first_dict_text(md, {"artist", "ARTIST"});
        e.album = first_dict_text(md, {"album", "ALBUM"});

        // The container duration is in microseconds, so dividing by 1000 gives milliseconds:
        // 245500000 becomes 245500.
        if (fmt->duration != AV_NOPTS_VALUE && fmt->duration != 0) {
            e.dur_ms = static_cast<std::int64_t>(std::trunc(static_cast<double>(fmt->duration) / 1000.0));
        } else {
            // Without a container duration the longest stream decides. Starting from 0 means a
            // negative stream duration cannot win.
            std::int64_t best = 0;
            for (unsigned i = 0; i < fmt->nb_streams; ++i) {
                const AVStream* s = fmt->streams[i];
                if (s->duration == AV_NOPTS_VALUE || s->duration == 0 || s->time_base.num == 0 ||
                    s->time_base.den == 0)
                    continue;
                // Exact product first: 3312 units of 1/48000 s are 69 ms, not 68.
                const __int128 num = static_cast<__int128>(s->duration) * s->time_base.num;
                // Duration times time base gives seconds: 441000 units of 1/44100 s are 10 s,
                // hence 10000 ms.
                const double seconds =
                    static_cast<double>(num) / static_cast<double>(s->time_base.den);
                const double ms = std::trunc(seconds * 1000.0);
                if (!(ms > -9.2e18 && ms < 9.2e18)) continue;
                best = std::max(best, static_cast<std::int64_t>(ms));
            }
            e.dur_ms = best;
        }

        e.track_no = parse_tag_number(first_dict_text(md, {"track", "TRACKNUMBER", "tracknumber"}));
        e.disc_no = parse_tag_number(first_dict_text(md, {"disc", "DISCNUMBER", "discnumber"}));
        e.bitrate = std::max<std::int64_t>(0, fmt->bit_rate);

        const int si = first_audio_stream_index(fmt);
        // A negative index means there is no audio stream.
        if (si >= 0) {
            // These are the stream's codec parameters, so no decoder has to be opened. Negative
            // values are raised to 0.
            const AVCodecParameters* dec = fmt->streams[si]->codecpar;
            e.sample_rate = std::max(0, dec->sample_rate);
            e.channels = std::max(0, dec->ch_layout.nb_channels);
        } else {
            e.sample_rate = 0;
        }
    } catch (const std::exception&) {
        // What was read before the failure stays.
    }
    return e;
}

}  // namespace vantoli
