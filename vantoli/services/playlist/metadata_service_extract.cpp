// One track's scan: tags and stream facts of a local file, probes of an address, and the
// remote source profile that tells a finite file from a live stream.

#include <QFile>

#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/fileref.h>
#include <taglib/mpcfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavpackfile.h>

#include <chrono>
#include <cmath>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/cache/media_cache_reader.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/media_ref.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

namespace {

thread_local std::optional<CancelToken> t_scan_stop;

QString tag_text(const TagLib::String& s) { return QString::fromStdWString(s.toWString()); }

// The first value of a normalised key, empty when it has none.
QString first(const TagLib::PropertyMap& tags, const char* key) {
    const auto it = tags.find(key);
    if (it == tags.end() || it->second.isEmpty()) return {};
    return tag_text(it->second.front());
}

// The APEv2 tag of the formats whose numbers come from the item list.
const TagLib::APE::Tag* ape_tag_of(TagLib::File* file) {
    if (auto* f = dynamic_cast<TagLib::APE::File*>(file)) return f->APETag(false);
    if (auto* f = dynamic_cast<TagLib::WavPack::File*>(file)) return f->APETag(false);
    if (auto* f = dynamic_cast<TagLib::MPC::File*>(file)) return f->APETag(false);
    return nullptr;
}

// The first value of an APEv2 item, its key matched without regard to case.
QString ape_item(const TagLib::APE::Tag* tag, const QString& key) {
    for (const auto& [k, item] : tag->itemListMap()) {
        if (tag_text(k).compare(key, Qt::CaseInsensitive) != 0) continue;
        const TagLib::StringList values = item.values();
        return values.isEmpty() ? QString() : tag_text(values.front());
    }
    return {};
}

std::int64_t whole(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(v);
}

// Steps 8c to 8g of an address probe: the stream facts of the opened container.
void take_container_facts(MetadataEntry& e, const AVFormatContext* fmt) {
    const int si = first_audio_stream_index(fmt);
    const AVStream* stream = si < 0 ? nullptr : fmt->streams[si];
    if (stream) {
        const AVCodecParameters* dec = stream->codecpar;
        e.channels = std::max(0, dec->ch_layout.nb_channels);
        e.sample_rate = std::max(0, dec->sample_rate);
        std::int64_t rate = std::max<std::int64_t>(0, dec->bit_rate);
        if (rate == 0) {
            const AVDictionaryEntry* t = av_dict_get(stream->metadata, "BPS", nullptr, 0);
            if (t && t->value)
                rate = std::max<std::int64_t>(
                    0, parse_whole_number(QString::fromUtf8(t->value)).value_or(0));
        }
        e.bitrate = rate;
    }
    if (e.bitrate <= 0) e.bitrate = std::max<std::int64_t>(0, fmt->bit_rate);
    double seconds = 0.0;
    if (fmt->duration != AV_NOPTS_VALUE)
        seconds = static_cast<double>(fmt->duration) / 1000000.0;
    else if (stream && stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0 &&
             stream->time_base.num != 0)
        seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    if (seconds > 0) e.dur_ms = whole(seconds * 1000.0);
    TamselExtractor::_fill_average_bitrate(e);
}

// Steps 8a to 8h of an address probe: what FFmpeg reads of the address itself.
void probe_address(MetadataEntry& e, const QString& address, HttpMediaSourceKind kind) {
    FfmpegOptionList options = TamselExtractor::_ffav_options_for_url(address);
    if (kind == HttpMediaSourceKind::FINITE)
        std::erase_if(options, [](const auto& kv) { return kv.first == "reconnect_at_eof"; });
    FfmpegOpenSettings settings;
    for (const auto& [k, v] : options) settings.options[k] = v;
    std::unique_ptr<FfmpegInput> input;
    try {
        input = FfmpegInput::open(address.toStdString(), settings,
                                  metadata_detail::probe_interrupt(true));
    } catch (const std::exception&) {
        return;
    }
    take_container_facts(e, input->ctx());
}

// The bytes of a remote file as the cache holds them, for FFmpeg's probe. Every read first asks
// the probe's stop and deadline, so a server that trickles cannot hold the scan past them; a
// failure of the cache's reads is kept for the caller to tell.
class ScanCacheBytes : public EngineByteInput {
public:
    ScanCacheBytes(std::shared_ptr<CachedHttpRangeReader> reader, std::function<bool()> interrupted)
        : _reader(std::move(reader)), _interrupted(std::move(interrupted)) {}
    std::int64_t read(std::uint8_t* buf, std::int64_t size) override {
        return guarded([&] { return _reader->read(buf, size); });
    }
    std::int64_t read_some(std::uint8_t* buf, std::int64_t size) override {
        return guarded([&] { return _reader->read_some(buf, size); });
    }
    bool seekable() const override { return true; }
    std::int64_t seek(std::int64_t offset, int whence) override { return _reader->seek(offset, whence); }
    std::int64_t size() const override { return _reader->size(); }
    std::exception_ptr failure() const { return _failure; }

private:
    template <typename F>
    std::int64_t guarded(F&& f) {
        if (_interrupted()) throw InterruptedError("the probe was stopped");
        try {
            return f();
        } catch (...) {
            _failure = std::current_exception();
            throw;
        }
    }
    std::shared_ptr<CachedHttpRangeReader> _reader;
    std::function<bool()> _interrupted;
    std::exception_ptr _failure;
};

bool failed_for_lack_of_ranges(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpRangeNotSupportedError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void close_reader_quietly(CachedHttpRangeReader& reader) {
    try {
        reader.close();
    } catch (const std::exception&) {
        // What the probe read stays cached; the reader's own close logs what went wrong.
    }
}

// The address probe through the media cache: the size from its discovery, the Monkey's Audio
// header and FFmpeg's probe from its bytes. False when the cache cannot serve the source (a
// live stream, a server that ignores byte ranges or gives no size), which is then probed
// directly; true when the scan is done with it, whatever it learnt.
bool probe_through_media_cache(MediaCacheService& cache, MetadataEntry& e, const QString& address,
                               const MediaSourceDescriptor& d) {
    const CancelToken stop = current_scan_stop();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(metadata_detail::REMOTE_PROBE_DEADLINE_SEC));
    const std::function<bool()> interrupted = [stop, deadline] {
        return stop.cancelled() || std::chrono::steady_clock::now() >= deadline;
    };
    CachedHttpRangeReaderOptions ro;
    ro.cancel = stop;
    ro.prefetch = false;
    // Whole chunks, each asked for behind any playback of the same file: a chunk the probe
    // began is fetched to its end, so nothing of it is lost when the probe closes early.
    ro.partial_reads = false;
    ro.read_priority = MediaCachePriority::BACKGROUND;
    ro.read_transfer_bytes = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    ro.deadline = deadline;
    std::shared_ptr<CachedHttpRangeReader> reader;
    try {
        reader = std::make_shared<CachedHttpRangeReader>(address.toStdString(), cache, ro);
    } catch (const InterruptedError&) {
        return true;  // the scan stops
    } catch (const HttpError&) {
        // Unreachable, or an error status to the discovery: asking again directly tells no more.
        return true;
    } catch (const std::exception&) {
        return false;
    }
    e.file_size = reader->size();
    if (d.format_hint == u"ape") {
        try {
            const QByteArray head = reader->read(76);
            const auto header = parse_monkeys_audio_header(head);
            if (header && apply_monkeys_audio_header(e, *header)) {
                close_reader_quietly(*reader);
                return true;
            }
            reader->seek(0, 0);
        } catch (const HttpRangeNotSupportedError&) {
            close_reader_quietly(*reader);
            return false;
        } catch (const std::exception&) {
            // As a failed header request: FFmpeg's probe follows.
        }
    }
    auto bytes = std::make_shared<ScanCacheBytes>(reader, interrupted);
    FfmpegOpenSettings settings;
    for (const auto& [k, v] : TamselExtractor::_ffav_options_for_url(address))
        if (k == "probesize" || k == "analyzeduration") settings.options[k] = v;
    std::unique_ptr<FfmpegInput> input;
    try {
        input = FfmpegInput::open_bytes(bytes, address.toStdString(), settings, interrupted);
    } catch (const std::exception&) {
        input.reset();
        close_reader_quietly(*reader);
        // A server that answered the discovery but refuses ranges can still be probed directly.
        return !failed_for_lack_of_ranges(bytes->failure());
    }
    take_container_facts(e, input->ctx());
    input.reset();
    close_reader_quietly(*reader);
    return true;
}

void extract_network(const TamselExtractor& self, MetadataEntry& e, const QString& address,
                     const MediaSourceDescriptor& d) {
    e.title = address;
    if (e.ext.isEmpty()) e.ext = QStringLiteral("URL");
    if (!d.is_http()) return;

    if (const auto ref = TamselExtractor::_archive_download_ref(address)) {
        const JsonPtr file_entry = self._archive_file_metadata(address);
        TamselExtractor::_apply_archive_metadata(e, *file_entry);
        const ItemAudioFacts facts = TamselExtractor::_archive_item_audio_facts(ref->identifier);
        if (e.sample_rate <= 0 && facts.sample_rate > 0) e.sample_rate = facts.sample_rate;
        if (e.channels <= 0 && facts.channels > 0) e.channels = facts.channels;
        if (e.channels <= 0 && TamselExtractor::_looks_like_dunvik_archive_4ch(address, *file_entry))
            e.channels = 4;
        return;
    }

    if (self.media_cache() && d.cache_candidate &&
        probe_through_media_cache(*self.media_cache(), e, address, d))
        return;

    const HttpMediaSourceProfile profile = TamselExtractor::_http_source_profile(address);
    if (profile.size > 0) e.file_size = profile.size;
    if (profile.sample_rate > 0) e.sample_rate = profile.sample_rate;
    if (profile.bitrate > 0) e.bitrate = profile.bitrate;
    if (profile.channels > 0) e.channels = profile.channels;
    if (profile.kind == HttpMediaSourceKind::LIVE) return;
    if (d.format_hint == u"ape" && TamselExtractor::_apply_monkeys_audio_facts(e, address, true))
        return;
    probe_address(e, address, profile.kind);
}

void extract_local(const TamselExtractor& self, MetadataEntry& e, const QString& base,
                   const QString& address, const MediaSourceDescriptor& d) {
    const auto fallback = [&] {
        if (d.format_hint == u"ape" && TamselExtractor::_apply_monkeys_audio_facts(e, address))
            return;
        TamselExtractor::_apply_ffav_audio_facts(e, address);
    };
    if (!metadata_detail::is_regular_file(base)) {
        // Missing, or no regular file (a FIFO or a device would block the reader for ever).
        fallback();
        return;
    }
    const QByteArray name = QFile::encodeName(base);
    TagLib::FileRef ref(name.constData());
    if (ref.isNull() || !ref.file() || !ref.file()->isValid()) {
        fallback();
        return;
    }
    const TagLib::PropertyMap tags = ref.file()->properties();
    e.title = first(tags, "TITLE");
    e.artist = first(tags, "ARTIST");
    e.album = first(tags, "ALBUM");
    QString track_text;
    QString disc_text;
    if (const TagLib::APE::Tag* ape = ape_tag_of(ref.file())) {
        track_text = ape_item(ape, QStringLiteral("tracknumber"));
        disc_text = ape_item(ape, QStringLiteral("discnumber"));
    } else {
        track_text = first(tags, "TRACKNUMBER");
        disc_text = first(tags, "DISCNUMBER");
    }
    if (!track_text.isEmpty()) e.track_no = parse_tag_number(track_text);
    if (!disc_text.isEmpty()) e.disc_no = parse_tag_number(disc_text);

    if (const TagLib::AudioProperties* props = ref.audioProperties()) {
        e.dur_ms = std::max(0, props->lengthInMilliseconds());
        e.sample_rate = std::max(0, props->sampleRate());
        e.bitrate = std::max<std::int64_t>(0, static_cast<std::int64_t>(props->bitrate()) * 1000);
        e.channels = std::max(0, props->channels());
    }
    e.cover_ref.clear();
    if (self.want_cover()) {
        try {
            e.cover_ref = self._try_extract_embedded_cover(e.track_id, address);
        } catch (const std::exception&) {
            e.cover_ref.clear();
        }
    }
    if (e.sample_rate <= 0 || e.channels <= 0) TamselExtractor::_apply_ffav_audio_facts(e, address);
}

}  // namespace

CancelToken current_scan_stop() {
    if (t_scan_stop) return *t_scan_stop;
    static const CancelToken never;
    return never;
}

ScanStopScope::ScanStopScope(CancelToken stop) : _previous(t_scan_stop) {
    t_scan_stop = std::move(stop);
}

ScanStopScope::~ScanStopScope() { t_scan_stop = _previous; }

MetadataEntry Extractor::extract(std::int64_t, const QString&) {
    throw Error("not implemented");
}

HttpMediaSourceProfile TamselExtractor::_http_source_profile(const QString& url) {
    HttpRequest request(url.toStdString());
    request.add_header("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)")
        .add_header("Accept", "*/*")
        .add_header("Range", "bytes=0-0")
        .add_header("Icy-MetaData", "1")
        .set_timeout(4.0);
    // An address the client cannot take at all is the caller's error, not an unknown source.
    validate_http_request(request);
    request.cancel = current_scan_stop();
    try {
        const auto response = HttpResponse::open(request);
        const HttpMediaSourceProfile profile =
            classify_http_media_response(response->headers().fields());
        response->close();
        return profile;
    } catch (const std::exception&) {
        return HttpMediaSourceProfile{};
    }
}

MetadataEntry TamselExtractor::extract(std::int64_t track_id, const QString& path) {
    MetadataEntry e(track_id, path);
    try {
        const MediaRef ref = parse_media_ref(path);
        const QString address = strip_blanks(ref.base_path);
        const MediaSourceDescriptor d = describe_media_source(address);
        if (d.is_network())
            extract_network(*this, e, address, d);
        else
            extract_local(*this, e, ref.base_path, address, d);
    } catch (const std::exception&) {
        // Extraction never fails on what it reads: the entry keeps what was set so far.
    }
    return e;
}

}  // namespace vantoli
