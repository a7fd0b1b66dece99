// The BASS back end's source streams: a cache-backed remote file, a network stream BASS reads
// itself, or a local file; their length; and the reset that ends a stream with all it holds.

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vantoli/backend/bass/bass_cache_file.h"
#include "vantoli/backend/bass/bass_playback_backend.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_source.h"

namespace vantoli {

namespace fs = std::filesystem;

namespace {

// Handles "~" and "~/..." only: with HOME set to /home/u, "~/a.wav" becomes "/home/u/a.wav", since
// the slash stays in the remainder. With HOME unset or empty the text comes back unchanged, and
// "~" is then an ordinary file name.
std::string expand_home(const std::string& text) {
    if (text.empty() || text[0] != '~') return text;
    if (text.size() > 1 && text[1] != '/') return text;  // ~user stays as written
    const char* home = std::getenv("HOME");
    if (!home || !*home) return text;
    return std::string(home) + text.substr(1);
}

// Links are followed in the part of the path that exists, so a missing file still gives a usable
// absolute path and the failure shows up when BASS opens it. If resolving fails, only "." and ".."
// are folded, by text alone.
std::string absolute_resolved(const std::string& text) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(text), ec);
    if (ec) p = fs::current_path() / text;
    const fs::path resolved = fs::weakly_canonical(p, ec);
    return (ec ? p.lexically_normal() : resolved).string();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-escapes decoded; an escape that is not two hexadecimal digits stays as written.
std::string percent_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%20" gives 2 * 16 + 0 = 32, a space, while a
        // trailing "%2" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The URI scheme, lower-cased; empty when the text has none.
std::string uri_scheme(const std::string& text) {
    // Each character before the first colon has to be legal in a scheme, so "a/b:c" has none and
    // stays a plain path. "C:/x" yields "c", which callers comparing with "file" also treat as a
    // plain path.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return scheme;
}

}  // namespace

std::string BassPlaybackBackend::_local_path(const std::string& source) {
    // BASS receives the path as a NUL-terminated string, so a NUL inside it would silently cut the
    // name short.
    if (source.find('\0') != std::string::npos) throw ValueError("the source path holds a NUL character");
    if (uri_scheme(source) != "file") return absolute_resolved(expand_home(source));

    std::string rest = source.substr(source.find(':') + 1);
    // The query and fragment are cut before decoding, so an escaped "%23" or "%3F" remains part of
    // the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string host;
    // "//localhost/a.wav" splits into host "localhost" and path "/a.wav"; "///a.wav" has an empty
    // host, which is accepted. "file:/a.wav" skips this step and is all path.
    if (rest.rfind("//", 0) == 0) {
        const auto slash = rest.find('/', 2);
        host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    if (!host.empty() && QString::fromStdString(host).toLower() != QStringLiteral("localhost"))
        throw ValueError("file URI names another host: " + host);
    // Invalid UTF-8 becomes the replacement character.
    const std::string value = QString::fromUtf8(percent_decode(rest)).toStdString();
    // Checked a second time because "%00" passes the first test and turns into a NUL only through
    // decoding.
    if (value.find('\0') != std::string::npos) throw ValueError("the source path holds a NUL character");
    return absolute_resolved(value);
}

std::uint32_t BassPlaybackBackend::_create_url_stream_locked(const std::string& source, std::uint32_t flags,
                                                             bool live_stream) {
    // The members are set only once a handle exists; after a failure `_media_cache_active` stays
    // as the caller left it, unset.
    const std::uint32_t handle = _api->dll.BASS_StreamCreateURL(source.c_str(), 0, flags, nullptr, nullptr);
    if (handle == 0) throw BassError("BASS_StreamCreateURL", _api->error_code());
    _live_stream = live_stream;
    _media_cache_active = false;
    return handle;
}

std::uint32_t BassPlaybackBackend::_create_source_locked(const std::string& source, const CancelToken& interrupt) {
    // Whatever belonged to the previous source goes first, so a throw below leaves no old answer
    // behind. The previous stream must already be freed, as `_reset_stream_locked` does, because
    // dropping the adapter or the path would pull them from under BASS.
    _live_stream = false;
    _media_cache_active.reset();
    _cached_file.reset();
    _path_keepalive.clear();
    // The bridge's source mixer casts BASS's buffer to float, so each kind of stream is opened
    // with this flag.
    const std::uint32_t flags = BASS_SAMPLE_FLOAT;
    const QString text = QString::fromStdString(source);

    if (source.find('\0') != std::string::npos) throw ValueError("the source path holds a NUL character");

    // The order decides the road: a cacheable address with a cache goes through the adapter, one
    // without a cache goes straight to BASS as a finite stream, other network addresses count as
    // live, and the rest are local paths.
    if (is_http_media_cache_candidate_url(text) && _media_cache) {
        try {
            _cached_file = std::make_unique<BassCachedFile>(*_media_cache, source, interrupt);
        } catch (const LiveMediaStreamError&) {
            return _create_url_stream_locked(source, flags, true);
        }
        // BASS keeps using the callbacks and the user value held by the adapter, so the adapter
        // has to outlive this stream.
        const std::uint32_t handle =
            _api->dll.BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, flags, &_cached_file->procs, _cached_file->user_value());
        // Failure here is not final: the adapter is closed and BASS tries the address itself, and
        // only a second failure throws.
        if (handle == 0) {
            _cached_file->close();
            _cached_file.reset();
            // An interrupted start ends here; it does not go to the network by another road.
            if (interrupt.cancelled()) throw InterruptedError("the playback start was interrupted");
            return _create_url_stream_locked(source, flags, false);
        }
        _media_cache_active = true;
        return handle;
    }
    if (is_http_media_cache_candidate_url(text)) return _create_url_stream_locked(source, flags, false);
    if (is_network_media_source(text)) return _create_url_stream_locked(source, flags, true);

    const std::string path = _local_path(source);
    // UTF-16 to match BASS_UNICODE. It is held in a member so the pointer stays valid after this
    // method returns, and is cleared only once the stream is freed.
    _path_keepalive = QString::fromStdString(path).toStdU16String();
    const std::uint32_t handle = _api->dll.BASS_StreamCreateFile(BASS_FILE_NAME, _path_keepalive.c_str(), 0, 0,
                                                                 flags | BASS_UNICODE);
    if (handle == 0) throw BassError("BASS_StreamCreateFile", _api->error_code());
    _media_cache_active = false;
    return handle;
}

// The length counts decoded bytes: for 48000 Hz stereo float, 3840000 bytes at 8 per frame are 10
// seconds. An unknown length changes nothing, and a duration already above zero is kept, so the
// first one found wins.
void BassPlaybackBackend::_update_duration_locked(std::uint32_t stream) {
    const std::uint64_t length = _api->dll.BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    if (length == BASS_UINT64_ERROR) return;
    const double duration = _api->dll.BASS_ChannelBytes2Seconds(stream, length);
    if (duration > 0.0 && _source_duration_sec <= 0.0) _source_duration_sec = duration;
}

// Can be called with no stream open: zero handles skip their steps and the fields are simply
// cleared. The duration and the last position are not touched, so a new source needs them cleared
// elsewhere before `_update_duration_locked` can set its own.
void BassPlaybackBackend::_reset_stream_locked() {
    const std::uint32_t stream = _stream;
    BassCachedFile* cached = _cached_file.get();
    _stopping = stream != 0;
    if (_initialized) _api->dll.BASS_Stop();
    // From here every read BASS makes through the adapter returns at once, a waiting one too.
    if (cached) cached->cancel();
    if (_output_mix != 0 && _output_dsp != 0) _api->dll.BASS_ChannelRemoveDSP(_output_mix, _output_dsp);
    // Removal waits for a running call: the output callback no longer runs.
    _rt->rt().set_output_attached(false);
    _output_dsp = 0;
    _output_mix = 0;
    if (stream != 0 && _source_dsp != 0) _api->dll.BASS_ChannelRemoveDSP(stream, _source_dsp);
    _source_dsp = 0;
    if (stream != 0) {
        _api->dll.BASS_ChannelStop(stream);
        // Freeing a cache-backed stream makes BASS call the adapter's close callback.
        _api->dll.BASS_StreamFree(stream);
    }
    _stream = 0;
    // The adapter is destroyed last, at the end of this method, because freeing the stream above
    // still calls into it.
    const std::unique_ptr<BassCachedFile> owned = std::move(_cached_file);
    if (owned) owned->close();
    _path_keepalive.clear();
    _started = false;
    _output_started = false;
    _stopping = false;
}

}  // namespace vantoli
