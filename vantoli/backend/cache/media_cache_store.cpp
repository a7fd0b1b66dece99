/*
 * Manages cached media on disk as pairs of files in one folder: a data image (.bin) and a JSON
 * manifest (.json) recording which fixed-size chunks of it are present. A URL is stripped and
 * hashed to name both files, so a lookup goes from the URL to its manifest, through a strict
 * parser, to a status measured against the data image's length. Clearing and trimming start from a
 * folder listing instead and spare the entries that callers name as kept or active. Limits and
 * postponed deletions are shared under the store's _lock, and manifest writes are also serialised
 * per file. Deletions that clear puts off stay pending until retry_pending_deletions is called.
 */
#include "vantoli/backend/cache/media_cache_store.h"

#include <QCryptographicHash>
#include <QVariantList>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Guards g_default_dir, which set_default_media_cache_dir may replace while other threads resolve
// a folder. Once set, it takes precedence over the environment.
std::mutex g_default_dir_lock;
std::optional<fs::path> g_default_dir;

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one; otherwise the paths built on it would become
    // relative to the working directory.
    return fs::path(home && *home ? home : "/");
}

fs::path resolve_dir(const CacheDir& cache_dir) {
    return cache_dir ? *cache_dir : default_media_cache_dir();
}

// Names of the directory's entries ending in `suffix`, sorted by name so that every scan, and
// every tie it has to break, comes out the same way each time. Names beginning with a dot are
// left out, as a shell pattern would. None when the directory cannot be listed.
std::optional<std::vector<fs::path>> list_by_suffix(const fs::path& dir, std::string_view suffix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // The name must be longer than the suffix, so a bare suffix with no stem before it is not
        // an entry. The match is on the very end of the name: "ab.json.tmp" does not match
        // ".json".
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(it->path());
    }
    // An iterator that reports an error becomes the end iterator, so a failed increment ends the
    // loop as a finished listing would. This check tells the two apart and keeps a partial list
    // from being returned as a full one.
    if (ec) return std::nullopt;
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

// Relies on the two names that cache_paths gives an entry differing only in their extension:
// "ab12.json" leads to "ab12.bin". This finds the data image without knowing the URL.
fs::path data_path_for_manifest(const fs::path& meta_path) {
    fs::path p = meta_path;
    p.replace_extension(".bin");
    return p;
}

// Removes a file; a file that is already gone counts as removed.
bool remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    return !ec || ec == std::errc::no_such_file_or_directory;
}

// With drop_empty, a blank text in a caller's list cannot match the empty URL that clear gives a
// manifest it could not read. Without it, as trim asks, a blank text does protect manifests whose
// URL is empty.
std::set<std::string> url_set(const std::vector<std::string>& urls, bool drop_empty) {
    std::set<std::string> out;
    for (const auto& u : urls) {
        std::string s = strip_text(u);
        if (drop_empty && s.empty()) continue;
        out.insert(std::move(s));
    }
    return out;
}

// Both sides of a path comparison go through normalized_path_text, so two spellings of one file,
// such as one through a symbolic link, still match.
std::set<std::string> path_set(const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths) out.insert(normalized_path_text(p));
    return out;
}

}  // namespace

// The environment is read again on each call while no folder has been set. With XDG_CACHE_HOME
// unset and HOME=/home/u the result is /home/u/.cache/vantoli/media/streams. The folder is not
// created here.
fs::path default_media_cache_dir() {
    std::lock_guard g(g_default_dir_lock);
    if (g_default_dir) return *g_default_dir;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    fs::path base = (xdg && *xdg) ? fs::path(xdg) : home_dir() / ".cache";
    return base / "vantoli" / "media" / "streams";
}

void set_default_media_cache_dir(const fs::path& dir) {
    std::lock_guard g(g_default_dir_lock);
    g_default_dir = dir;
}

// Seconds since the epoch, with the fraction kept. Trimming compares this with the access times in
// the manifests, so a replacement clock must use the same unit.
double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string strip_text(std::string_view text) {
    // Plain ASCII texts, nearly every URL, need no Unicode pass.
    constexpr std::string_view ws = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
    // A byte of 0x80 or more belongs to a multi-byte UTF-8 character, which might itself be a
    // blank, so such texts go through the QString path.
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (!ascii) {
        const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        return strip_blanks(q).toStdString();
    }
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

// The URL is stripped before hashing, so blanks around it do not lead to a second entry. The SHA-1
// digest gives 40 hex digits, which makes a file name of fixed length with no separators from the
// URL. Changing the stripping or the hash would make existing entries unreachable by their URL.
std::pair<fs::path, fs::path> cache_paths(std::string_view url, const CacheDir& cache_dir) {
    const std::string key_text = strip_text(url);
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(key_text.data(), static_cast<qsizetype>(key_text.size())),
        QCryptographicHash::Sha1);
    const std::string key = digest.toHex().toStdString();
    const fs::path dir = resolve_dir(cache_dir);
    return {dir / (key + ".bin"), dir / (key + ".json")};
}

// Rounds up by testing the remainder instead of adding chunk_size - 1 first, a sum that could
// overflow for a huge size. For size 10 and chunk_size 4: 10 / 4 = 2, remainder 2, so 3 chunks. A
// chunk size below 1 is taken as 1, which also avoids a division by zero.
std::int64_t chunk_count(std::int64_t size, std::int64_t chunk_size) {
    if (size <= 0) return 0;
    const std::int64_t c = std::max<std::int64_t>(1, chunk_size);
    return size / c + (size % c ? 1 : 0);
}

// Gives the half-open byte range of one chunk, with the end cut to the source size: size 10,
// chunk_size 4, index 2 gives 8 to 12, returned as {8, 10}. The start is not cut, so index 5 would
// give {20, 10}; callers here pass indices below chunk_count.
ByteRange chunk_bounds(std::int64_t size, std::int64_t chunk_size, std::int64_t index) {
    // Saturated, not wrapped: a server may claim a size near 2^63, where the last chunk's end
    // passes the 64-bit range, and a wrapped end would read as a negative span.
    std::int64_t start = 0;
    // When the product overflows, the signs of the factors tell which side it left the range on:
    // unlike signs mean the minimum, like signs the maximum.
    if (__builtin_mul_overflow(index, chunk_size, &start))
        start = (index < 0) != (chunk_size < 0) ? std::numeric_limits<std::int64_t>::min()
                                                : std::numeric_limits<std::int64_t>::max();
    std::int64_t end = 0;
    if (__builtin_add_overflow(start, chunk_size, &end))
        end = chunk_size < 0 ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
    return {start, std::min(size, end)};
}

// Turns chunk indices in any order into sorted, separate byte ranges, joining neighbours. For size
// 18, chunk_size 4 and completed {4, 0, 1, 1, 9} there are 5 chunks, so 9 is dropped, the second 1
// is removed, and runs 0-1 and 4 give {0, 8} and {16, 18}. The list is taken by value because it
// is filtered and sorted in place.
std::vector<ByteRange> ranges_from_completed(std::int64_t size, std::int64_t chunk_size,
                                             std::vector<std::int64_t> completed) {
    const std::int64_t total = chunk_count(size, chunk_size);
    std::erase_if(completed, [total](std::int64_t i) { return i < 0 || i >= total; });
    std::sort(completed.begin(), completed.end());
    completed.erase(std::unique(completed.begin(), completed.end()), completed.end());
    std::vector<ByteRange> out;
    if (completed.empty()) return out;
    std::int64_t first = completed[0];
    std::int64_t prev = first;
    // Captures by reference, so it uses first and prev as they stand at the call. It has to run
    // before they are moved on to the next run.
    auto close_run = [&] {
        out.emplace_back(chunk_bounds(size, chunk_size, first).first,
                         chunk_bounds(size, chunk_size, prev).second);
    };
    for (std::size_t i = 1; i < completed.size(); ++i) {
        if (completed[i] == prev + 1) {
            prev = completed[i];
            continue;
        }
        close_run();
        first = prev = completed[i];
    }
    // The last run has no gap after it to close it, so it is closed here. The early return on an
    // empty list guarantees that there is one.
    close_run();
    return out;
}

std::vector<ByteRange> ranges_from_completed(std::int64_t size, std::int64_t chunk_size,
                                             const std::set<std::int64_t>& completed) {
    return ranges_from_completed(size, chunk_size,
                                 std::vector<std::int64_t>(completed.begin(), completed.end()));
}

// The ordered JSON type keeps the keys in the order they are added here. The names must match
// those in ManifestReader::field_of, which ignores a key it does not know instead of reporting it.
json MediaCacheManifest::to_json() const {
    json j = json::object();
    j["url"] = url;
    j["source_kind"] = source_kind;
    j["size"] = size;
    j["chunk_size"] = chunk_size;
    j["etag"] = etag;
    j["last_modified"] = last_modified;
    // Sorts a copy, since the method is const and the record may hold its chunks in any order.
    std::vector<std::int64_t> sorted = completed_chunks;
    std::sort(sorted.begin(), sorted.end());
    j["completed_chunks"] = sorted;
    j["updated_at"] = updated_at;
    j["last_accessed_at"] = last_accessed_at;
    j["validated_at"] = validated_at;
    return j;
}

std::string serialize_manifest(const json& manifest) {
    // An indent of -1 puts the text on one line. Bytes that are not valid UTF-8, which a URL or a
    // server's header may contain, become replacement characters; the default handler would throw
    // instead.
    return manifest.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::mutex g_writer_registry_lock;
// Holds weak references, so a lock lives as long as some writer holds it and the map does not keep
// it alive.
std::map<std::string, std::weak_ptr<std::mutex>> g_writer_locks;

// Returns the one mutex shared by all current writers of a manifest path. The path is normalised
// lexically, so "d/./x.json" and "d/x.json" share a lock, but symbolic links are not resolved.
std::shared_ptr<std::mutex> writer_lock_for(const fs::path& meta_path) {
    std::lock_guard g(g_writer_registry_lock);
    // Expired slots are swept once the map has passed 256 entries, which bounds its growth without
    // a scan on each write. A slot whose lock is in use has not expired and survives. The sweep
    // comes before the slot reference is taken, so it cannot invalidate that reference.
    if (g_writer_locks.size() > 256) std::erase_if(g_writer_locks, [](const auto& kv) {
            return kv.second.expired();
        });
    auto& slot = g_writer_locks[meta_path.lexically_normal().string()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

}  // namespace

void write_manifest_file(const fs::path& meta_path, const std::string& text) {
    // Declared before the guard so that it is destroyed after it: the mutex is unlocked first and
    // the last reference to it is dropped afterwards. Writers of different manifests do not wait
    // here for each other.
    const auto lock = writer_lock_for(meta_path);
    std::lock_guard g(*lock);
    // Whole or not there after a crash of the program, like every file; not synced, since the
    // data image it describes never is: a sync would wait for the disk and promise nothing.
    write_file_atomic(meta_path, text, Durability::Unsynced);
}

namespace {

// One scalar value of the JSON text, as the reader sees it.
struct ManifestScalar {
    // Tells which of the members below holds the value; the others keep their defaults.
    enum Kind { Null, Bool, Int, Uint, Float, Text } kind;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    // Borrowed from the text passed to string(), so it is valid during that one event. Handlers
    // copy the text out.
    const std::string* text = nullptr;

    // Missing, null, false, 0 and "" all mean "absent".
    bool absent() const {
        switch (kind) {
            case Null: return true;
            case Bool: return !b;
            case Int: return i == 0;
            case Uint: return u == 0;
            case Float: return d == 0.0;
            case Text: return text->empty();
        }
        return false;
    }
};

// Builds the record from the parsed document's values, visited in order as events, so nothing
// of the input is kept but the fields, no value is nested deeper than the manifest's limit, and
// no value is ever printed back.
class ManifestReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;

    // Filled in as the events arrive, so after a refusal it may be half complete.
    // parse_cache_manifest uses it after checking the outcome.
    MediaCacheManifest record;
    bool ok = true;
    bool seen_object = false;

    bool null() { return value({ManifestScalar::Null}); }
    bool boolean(bool v) {
        ManifestScalar s{ManifestScalar::Bool};
        s.b = v;
        return value(s);
    }
    bool number_integer(number_integer_t v) {
        ManifestScalar s{ManifestScalar::Int};
        s.i = v;
        return value(s);
    }
    bool number_unsigned(number_unsigned_t v) {
        ManifestScalar s{ManifestScalar::Uint};
        s.u = v;
        return value(s);
    }
    bool number_float(number_float_t v, const string_t&) {
        ManifestScalar s{ManifestScalar::Float};
        s.d = v;
        return value(s);
    }
    bool string(string_t& v) {
        ManifestScalar s{ManifestScalar::Text};
        s.text = &v;
        return value(s);
    }

    // At depth 0 this is the manifest itself. Further in, an object is accepted as the value of an
    // unknown key, at any level under it, but not as a known field's value or as an item of the
    // chunk list.
    bool start_object(std::size_t) {
        if (_depth == 0) seen_object = true;
        else if (_depth == 1 && _field != Field::Other) return fail();  // a known key holds a value
        else if (_in_chunks) return fail();
        return enter();
    }
    bool key(string_t& k) {
        // Keys deeper down are ignored, so a "url" nested inside an unknown key's value cannot
        // redirect the next top-level value.
        if (_depth == 1) _field = field_of(k);
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) {
        if (_depth == 0) return fail();  // a manifest is an object
        if (_in_chunks) return fail();
        if (_depth == 1) {
            if (_field == Field::Completed) {
                _in_chunks = true;
                // A list replaces whatever was collected before it instead of adding to it.
                record.completed_chunks.clear();
            } else if (_field != Field::Other) {
                return fail();
            }
        }
        return enter();
    }
    bool end_array() {
        // The depth still counts the array being closed, so the test has to come before leave()
        // lowers it. The chunk list lies at depth 2: the manifest object, then the array.
        if (_depth == 2 && _in_chunks) _in_chunks = false;
        return leave();
    }
private:
    enum class Field {
        Url, Kind, Size, ChunkSize, Etag, LastModified, Completed, Updated, Accessed, Validated,
        Other
    };
    static Field field_of(const std::string& k) {
        static const std::map<std::string, Field, std::less<>> fields = {
            {"url", Field::Url},
            {"source_kind", Field::Kind},
            {"size", Field::Size},
            {"chunk_size", Field::ChunkSize},
            {"etag", Field::Etag},
            {"last_modified", Field::LastModified},
            {"completed_chunks", Field::Completed},
            {"updated_at", Field::Updated},
            {"last_accessed_at", Field::Accessed},
            {"validated_at", Field::Validated},
        };
        const auto it = fields.find(k);
        return it == fields.end() ? Field::Other : it->second;
    }

    bool fail() {
        ok = false;
        return false;
    }
    // Objects and arrays both count, the manifest object being level 1. Going past the limit
    // refuses the whole document, even when the nesting is under an unknown key.
    bool enter() {
        if (++_depth > MAX_CACHE_MANIFEST_DEPTH) return fail();
        return true;
    }
    bool leave() {
        --_depth;
        return true;
    }

    // Routes a scalar by where it stands. The chunk list is tested before the depth, because its
    // items lie at depth 2 and would otherwise be skipped like values nested in an unknown key.
    bool value(const ManifestScalar& v) {
        if (_depth == 0) return fail();  // a manifest is an object
        if (_in_chunks) return _depth == 2 ? index(v) : fail();
        if (_depth != 1) return true;  // inside a value of a key the session does not write
        switch (_field) {
            case Field::Url: return text(v, record.url);
            case Field::Kind: return text(v, record.source_kind);
            case Field::Etag: return text(v, record.etag);
            case Field::LastModified: return text(v, record.last_modified);
            case Field::Size: return whole(v, record.size);
            case Field::ChunkSize: return whole(v, record.chunk_size);
            case Field::Updated: return time(v, record.updated_at);
            case Field::Accessed: return time(v, record.last_accessed_at);
            case Field::Validated: return time(v, record.validated_at);
            case Field::Completed:
                // An empty text or false reads as "no chunks".
                if (!v.absent()) return fail();
                record.completed_chunks.clear();
                return true;
            case Field::Other: return true;
        }
        return true;
    }

    // A text is taken as it is, and an absent value clears the field. Anything else, such as 5 or
    // true, refuses the whole manifest instead of being converted.
    bool text(const ManifestScalar& v, std::string& out) {
        if (v.kind == ManifestScalar::Text) {
            out = *v.text;
            return true;
        }
        if (!v.absent()) return fail();
        out.clear();
        return true;
    }
    // A byte count: a number from 0 to the size limit; a fraction is cut off.
    bool whole(const ManifestScalar& v, std::int64_t& out) {
        switch (v.kind) {
            case ManifestScalar::Int:
                if (v.i < 0 || v.i > MAX_MEDIA_CACHE_SOURCE_BYTES) return fail();
                out = v.i;
                return true;
            case ManifestScalar::Uint:
                // Compared as unsigned, before the cast: a value above the signed range could turn
                // negative and slip under the limit.
                if (v.u > static_cast<std::uint64_t>(MAX_MEDIA_CACHE_SOURCE_BYTES)) return fail();
                out = static_cast<std::int64_t>(v.u);
                return true;
            case ManifestScalar::Float: {
                if (!std::isfinite(v.d)) return fail();
                // Cut off before the range check, so 4096.9 becomes 4096 and -0.5 becomes zero and
                // is accepted, while -1.0 is refused. NaN and infinity are turned away first, as
                // neither can be cast to an integer.
                const double t = std::trunc(v.d);
                if (t < 0.0 || t > static_cast<double>(MAX_MEDIA_CACHE_SOURCE_BYTES)) return fail();
                out = static_cast<std::int64_t>(t);
                return true;
            }
            default:
                if (!v.absent()) return fail();
                out = 0;
                return true;
        }
    }
    // Times may be whole or fractional and have no range limit beyond being finite. An absent time
    // is stored as 0.0, which trim reads as "not recorded" for the last access.
    bool time(const ManifestScalar& v, double& out) {
        switch (v.kind) {
            case ManifestScalar::Int: out = static_cast<double>(v.i); return true;
            case ManifestScalar::Uint: out = static_cast<double>(v.u); return true;
            case ManifestScalar::Float:
                if (!std::isfinite(v.d)) return fail();
                out = v.d;
                return true;
            default:
                if (!v.absent()) return fail();
                out = 0.0;
                return true;
        }
    }
    // A chunk index: any integer; those below 0 lie on no grid and are dropped.
    bool index(const ManifestScalar& v) {
        std::int64_t i = 0;
        switch (v.kind) {
            case ManifestScalar::Int: i = v.i; break;
            case ManifestScalar::Uint:
                if (v.u > static_cast<std::uint64_t>(INT64_MAX)) return fail();
                i = static_cast<std::int64_t>(v.u);
                break;
            case ManifestScalar::Float:
                // The bound lies just below 2^63, about 9.223e18, so the cast that follows fits in
                // 64 bits.
                if (!std::isfinite(v.d) || std::fabs(v.d) >= 9.2e18) return fail();
                i = static_cast<std::int64_t>(std::trunc(v.d));
                break;
            // Stricter than the fields: null, false or a text inside the list refuses the whole
            // manifest, since an item has no "absent" reading.
            default: return fail();
        }
        if (i >= 0) record.completed_chunks.push_back(i);
        return true;
    }

    // The number of objects and arrays now open. Depth 1 is among the manifest's own keys.
    int _depth = 0;
    // The last key seen at depth 1, which says where the next value goes.
    Field _field = Field::Other;
    bool _in_chunks = false;
};

// Hands the reader the document's values in text order; false once the reader refuses one.
bool visit_manifest(ManifestReader& r, const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::object:
            if (!r.start_object(v.size())) return false;
            for (const auto& [k, item] : v.items()) {
                // The reader's key() takes a mutable reference, which the document's constant key
                // cannot bind to, so a copy is passed.
                std::string key = k;
                if (!r.key(key) || !visit_manifest(r, item)) return false;
            }
            return r.end_object();
        case OrderedJson::value_t::array:
            if (!r.start_array(v.size())) return false;
            for (const auto& item : v)
                if (!visit_manifest(r, item)) return false;
            return r.end_array();
        case OrderedJson::value_t::boolean: return r.boolean(v.get<bool>());
        case OrderedJson::value_t::number_integer: return r.number_integer(v.get<std::int64_t>());
        case OrderedJson::value_t::number_unsigned: return r.number_unsigned(v.get<std::uint64_t>());
        case OrderedJson::value_t::number_float: return r.number_float(v.get<double>(), {});
        case OrderedJson::value_t::string: {
            // This local copy must outlive the call below, because the reader holds a pointer to
            // it while it handles the event.
            std::string text = v.get<std::string>();
            return r.string(text);
        }
        case OrderedJson::value_t::null: return r.null();
        default: return false;  // the reader makes nothing else
    }
}

}  // namespace

// Accepts a manifest whole or not at all: one bad known field makes the result empty, so callers
// do not see a partly filled record. Unknown keys are tolerated within the depth limit. The size
// is checked before parsing, which bounds the work spent on an oversized file.
std::optional<MediaCacheManifest> parse_cache_manifest(std::string_view bytes) {
    if (bytes.size() > MAX_CACHE_MANIFEST_BYTES) return std::nullopt;
    try {
        OrderedJson doc;
        try {
            doc = parse_json_text(bytes, JsonSyntax::Standard);
        } catch (const ValueError&) {
            return std::nullopt;
        }
        ManifestReader reader;
        if (!visit_manifest(reader, doc) || !reader.ok || !reader.seen_object) return std::nullopt;
        MediaCacheManifest m = std::move(reader.record);
        auto& c = m.completed_chunks;
        // Leaves the indices rising and without repeats. Indices past the end of the source can
        // still be present, as the list is not compared with the size here; status_of_manifest
        // drops them.
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        return m;
    } catch (const std::exception&) {
        // Only an allocation can fail here; a record that cannot be built is no record.
        return std::nullopt;
    }
}

namespace {

// The bytes of a manifest file, or none when it is missing, unreadable or too long to be one.
std::optional<std::string> read_manifest_bytes(const fs::path& meta_path) {
    std::ifstream in(meta_path, std::ios::binary);
    if (!in) return std::nullopt;
    // Read in pieces: a manifest is a few hundred bytes, and a scan reads every one of them.
    std::string bytes;
    char piece[16384];
    // The last, short piece makes read() fail although bytes arrived, so gcount() is tested too. A
    // file of 20000 bytes comes as 16384, then 3616, then 0, which ends the loop.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
        // Checked after each piece, so reading stops at most one piece past the limit and a huge
        // file is not loaded.
        if (bytes.size() > MAX_CACHE_MANIFEST_BYTES) return std::nullopt;
    }
    // Reaching the end of the file also ends the loop, but it does not set the bad bit. A read
    // error does, and a manifest cut short by one is not handed on.
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<MediaCacheManifest> read_cache_manifest(const fs::path& meta_path) {
    const auto bytes = read_manifest_bytes(meta_path);
    if (!bytes) return std::nullopt;
    return parse_cache_manifest(*bytes);
}

QVariantMap MediaCacheStatus::to_variant_map() const {
    QVariantMap m;
    // An entry that is missing or unusable shows as an empty map, so a caller can test for
    // emptiness instead of looking for a flag.
    if (!valid) return m;
    m["url"] = QString::fromStdString(url);
    m["size"] = QVariant::fromValue<qlonglong>(size);
    m["chunk_size"] = QVariant::fromValue<qlonglong>(chunk_size);
    m["total_chunks"] = QVariant::fromValue<qlonglong>(total_chunks);
    m["completed_chunks"] = QVariant::fromValue<qlonglong>(completed_chunks);
    m["cached_bytes"] = QVariant::fromValue<qlonglong>(cached_bytes);
    QVariantList rl;
    for (const auto& [a, b] : ranges)
        rl.push_back(QVariantList{QVariant::fromValue<qlonglong>(a), QVariant::fromValue<qlonglong>(b)});
    m["ranges"] = rl;
    m["complete"] = complete;
    // The path and the prefix length are written when set, which with_cached_prefix does for both
    // together.
    if (data_path) m["data_path"] = QString::fromStdString(data_path->string());
    if (prefix_bytes) m["prefix_bytes"] = QVariant::fromValue<qlonglong>(*prefix_bytes);
    return m;
}

// Derives every figure from the size, the chunk size and the indices, so they agree with each
// other. With size 10, chunk_size 4 and chunks {0, 2}: 3 chunks in total, 2 completed, ranges {0,
// 4} and {8, 10}, 6 cached bytes, not complete.
MediaCacheStatus make_cache_status(const std::string& url, std::int64_t size,
                                   std::int64_t chunk_size,
                                   const std::set<std::int64_t>& completed) {
    MediaCacheStatus st;
    st.valid = true;
    st.url = url;
    st.size = size;
    st.chunk_size = chunk_size;
    st.total_chunks = chunk_count(size, chunk_size);
    std::int64_t counted = 0;
    for (auto i : completed)
        if (i >= 0 && i < st.total_chunks) ++counted;
    st.completed_chunks = counted;
    st.ranges = ranges_from_completed(size, chunk_size, completed);
    std::int64_t sum = 0;
    for (const auto& [a, b] : st.ranges) sum += b - a;
    st.cached_bytes = std::min(size, sum);
    // Without the first test a source of size 0 would count as complete, as 0 of 0 chunks.
    st.complete = st.total_chunks > 0 && counted == st.total_chunks;
    return st;
}

QVariantMap MediaCachePolicy::to_variant_map() const {
    QVariantMap m;
    m["max_bytes"] = QVariant::fromValue<qlonglong>(max_bytes);
    m["retention_days"] = QVariant::fromValue<qlonglong>(retention_days);
    return m;
}

QVariantMap MediaCacheClearResult::to_variant_map() const {
    QVariantMap m;
    m["removed_entries"] = QVariant::fromValue<qlonglong>(removed_entries);
    m["removed_bytes"] = QVariant::fromValue<qlonglong>(removed_bytes);
    return m;
}

// Gives one text for a path so that paths can be compared as strings. Each step has a fallback, so
// a file that does not exist, or a folder that cannot be examined, still yields a text. Trailing
// slashes are removed, except from the root itself.
std::string normalized_path_text(const fs::path& path) {
    fs::path p = path;
    const std::string s = p.string();
    // Expands "~" and "~/x" with the home folder, the latter by skipping two characters. "~name/x"
    // stays an ordinary relative path.
    if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/'))
        p = home_dir() / (s.size() > 2 ? s.substr(2) : std::string());
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    // Resolves symbolic links in the part of the path that exists and tidies the rest by its text
    // alone, so a data image already deleted can still be compared.
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec) canon = abs.lexically_normal();
    std::string out = canon.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// ---------------------------------------------------------------------------------------------

MediaCacheStore::MediaCacheStore(std::int64_t max_bytes, std::int64_t retention_days, LoggerPtr logger)
    : _max_bytes(std::max<std::int64_t>(0, max_bytes)),
      _retention_days(std::max<std::int64_t>(0, retention_days)),
      _logger(std::move(logger)) {}

// Replaces the wall clock, and an empty function brings it back. No lock guards _clock, so set it
// before other threads use the store.
void MediaCacheStore::set_clock(std::function<double()> clock) { _clock = std::move(clock); }

double MediaCacheStore::now() const { return _clock ? _clock() : wall_clock_now(); }

MediaCachePolicy MediaCacheStore::configure(std::optional<std::int64_t> max_bytes,
                                            std::optional<std::int64_t> retention_days) {
    std::lock_guard g(_lock);
    // A missing value becomes 0 instead of leaving the old limit in place, and trim reads 0 as "no
    // limit". To change one limit, pass the other again.
    _max_bytes = std::max<std::int64_t>(0, max_bytes.value_or(0));
    _retention_days = std::max<std::int64_t>(0, retention_days.value_or(0));
    // policy() takes _lock again on the same thread, so _lock has to be a recursive mutex.
    return policy();
}

MediaCachePolicy MediaCacheStore::policy() const {
    std::lock_guard g(_lock);
    return MediaCachePolicy{_max_bytes, _retention_days};
}

namespace {

// The status an entry's manifest gives, measured against its data image.
MediaCacheStatus status_of_manifest(const MediaCacheManifest& m, std::string_view url,
                                    const fs::path& data_path) {
    // An empty kind is accepted; any kind other than "finite_http" gives an invalid status.
    if (!m.source_kind.empty() && m.source_kind != "finite_http") return {};
    const std::string wanted = strip_text(url);
    // Guards against a manifest lying under this URL's name while describing another source. The
    // manifest's own URL is compared as stored, without stripping.
    if (m.url != wanted) return {};
    const std::int64_t chunk = m.chunk_size > 0 ? m.chunk_size : DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    if (m.size <= 0) return {};
    const std::int64_t total = chunk_count(m.size, chunk);

    std::error_code ec;
    if (!fs::exists(data_path, ec) || ec) return {};
    const auto length = static_cast<std::int64_t>(fs::file_size(data_path, ec));
    if (ec) return {};
    // A chunk counts when the data image is long enough to hold its end, whatever the manifest
    // claims. With size 10, chunk size 4 and an image of 8 bytes, chunks 0 and 1 count, but chunk
    // 2 ends at 10 and does not. An image cut short thus shows as partly cached.
    std::set<std::int64_t> counted;
    for (const std::int64_t i : m.completed_chunks)
        if (i < total && chunk_bounds(m.size, chunk, i).second <= length) counted.insert(i);
    return make_cache_status(wanted, m.size, chunk, counted);
}

}  // namespace

// The lock covers reading the manifest. The data image is measured after it is released, so the
// status is a snapshot that may be out of date by the time it is used.
MediaCacheStatus MediaCacheStore::status(std::string_view url, const CacheDir& cache_dir) const {
    const auto [data_path, meta_path] = cache_paths(url, cache_dir);
    std::optional<MediaCacheManifest> manifest;
    {
        std::lock_guard g(_lock);
        manifest = read_cache_manifest(meta_path);
    }
    if (!manifest) return {};
    return status_of_manifest(*manifest, url, data_path);
}

std::int64_t MediaCacheStore::_cached_bytes(const MediaCacheManifest& manifest,
                                           const fs::path& meta_path,
                                           std::string_view url, const CacheDir& cache_dir) const {
    // A scan holds the manifest already; it is read again only when it is not the URL's own.
    const auto [own_data, own_meta] = cache_paths(url, cache_dir);
    if (own_meta == meta_path) return status_of_manifest(manifest, url, own_data).cached_bytes;
    // Reached when the manifest does not lie under the name its URL hashes to, for example a copy
    // under another name. The figure is then that of the URL's own entry.
    return status(url, cache_dir).cached_bytes;
}

// Gives the data image's path once the whole source is cached, and records the use. The path is
// returned after the manifest has been rewritten with a new access time, so a failed write means
// no path.
std::optional<fs::path> MediaCacheStore::complete_file(std::string_view url,
                                                       const CacheDir& cache_dir) {
    const MediaCacheStatus st = status(url, cache_dir);
    const auto [data_path, meta_path] = cache_paths(url, cache_dir);
    if (!st.complete) return std::nullopt;
    try {
        // The status asked just for an existing path; this also requires a regular file, and it
        // looks at the length afresh.
        if (!data_image_is_complete(data_path, st.size)) return std::nullopt;
        // Held from the read to the write, so two touches through this store cannot each start
        // from the same old manifest.
        std::lock_guard g(_lock);
        // The touch keeps every key as it is, so the manifest is read as a whole here, once
        // its bytes have passed the checks (which bound its nesting).
        const auto bytes = read_manifest_bytes(meta_path);
        if (!bytes || !parse_cache_manifest(*bytes)) return std::nullopt;
        json manifest = parse_json_text(*bytes, JsonSyntax::Standard);
        // Moves the entry towards the end of the order in which trim removes entries.
        manifest["last_accessed_at"] = now();
        write_manifest_file(meta_path, serialize_manifest(manifest));
    } catch (const std::exception& e) {
        // The entry is whole but is not offered, so its source is read again; a cache folder
        // that cannot be written says so here.
        log_line(_logger, LogLevel::Warning, "media cache: ",
                 "the complete entry " + meta_path.filename().string() + " is not used: " + e.what());
        return std::nullopt;
    }
    return data_path;
}

MediaCacheStatus with_cached_prefix(MediaCacheStatus status, const fs::path& data_path) {
    const std::int64_t prefix = status.leading_bytes();
    std::error_code ec;
    // An entry can have cached chunks and still have no usable prefix, when its first chunk is
    // missing. The result is then an invalid status, not one with a prefix of 0.
    if (prefix <= 0 || !fs::is_regular_file(data_path, ec)) return {};
    status.data_path = data_path;
    status.prefix_bytes = prefix;
    return status;
}

// Judges by length alone, and a longer file passes too. Length does not show which parts hold real
// data, so callers need the manifest's chunk list as well.
bool data_image_is_complete(const fs::path& data_path, std::int64_t size) {
    std::error_code ec;
    if (!fs::is_regular_file(data_path, ec) || ec) return false;
    const auto length = fs::file_size(data_path, ec);
    return !ec && static_cast<std::int64_t>(length) >= size;
}

MediaCacheStatus MediaCacheStore::prefix_info(std::string_view url,
                                              const CacheDir& cache_dir) const {
    return with_cached_prefix(status(url, cache_dir), cache_paths(url, cache_dir).first);
}

// Adds up the bytes of completed chunks, not the space the files take on disk. Data images without
// a readable manifest are not counted, and a folder that cannot be listed gives 0.
std::int64_t MediaCacheStore::size_bytes(const CacheDir& cache_dir) const {
    const auto manifests = list_by_suffix(resolve_dir(cache_dir), ".json");
    if (!manifests) return 0;
    std::int64_t total = 0;
    for (const auto& meta : *manifests) {
        const auto manifest = read_cache_manifest(meta);
        if (!manifest) continue;
        total += _cached_bytes(*manifest, meta, manifest->url, cache_dir);
    }
    return std::max<std::int64_t>(0, total);
}

// The data image goes first. If it cannot be removed, the manifest stays, so the entry can still
// be found and counted. If the manifest is what fails, a later attempt gets past the missing
// image, because remove_file counts a file already gone as removed.
bool MediaCacheStore::_delete_entry(const fs::path& meta_path, const fs::path& data_path) {
    if (!remove_file(data_path)) return false;
    return remove_file(meta_path);
}

MediaCacheClearResult MediaCacheStore::clear(const MediaCacheClearOptions& options) {
    const fs::path dir = resolve_dir(options.cache_dir);
    // No list at all means a whole clear. A list that is empty, or holds nothing but blanks,
    // matches no entry and removes nothing.
    std::optional<std::set<std::string>> targets;
    if (options.urls) targets = url_set(*options.urls, true);
    const auto keep = url_set(options.keep_urls, true);
    const auto active = url_set(options.active_urls, true);
    const auto live_images = path_set(options.active_data_paths);
    auto is_live_image = [&](const fs::path& p) {
        return !live_images.empty() && live_images.count(normalized_path_text(p)) > 0;
    };

    MediaCacheClearResult result;
    // A folder that cannot be listed is treated as an empty one, so the result reports zero
    // removals.
    const auto manifests = list_by_suffix(dir, ".json").value_or(std::vector<fs::path>{});
    for (const auto& meta : manifests) {
        // A manifest that fails its checks names no URL: only a whole clear removes it.
        const MediaCacheManifest manifest = read_cache_manifest(meta).value_or(MediaCacheManifest{});
        const std::string url = strip_text(manifest.url);
        if (keep.count(url) || (targets && !targets->count(url))) continue;
        const fs::path data = data_path_for_manifest(meta);
        // Measured before the deletion, because it needs the manifest and the length of the data
        // image.
        const std::int64_t bytes = _cached_bytes(manifest, meta, url, dir);
        // Linux lets a file in use be deleted, so an entry a live session still reads and
        // writes must be left alone here and removed once the session is gone.
        if (active.count(url) || is_live_image(data)) {
            std::lock_guard g(_lock);
            _pending_delete.emplace(meta.string(), data.string());
            continue;
        }
        if (_delete_entry(meta, data)) {
            ++result.removed_entries;
            result.removed_bytes += bytes;
        } else {
            std::lock_guard g(_lock);
            // A failed deletion is queued just like an entry in use, so retry_pending_deletions
            // will try it again. The queue is a set, so clearing twice does not queue a pair
            // twice.
            _pending_delete.emplace(meta.string(), data.string());
        }
    }
    // A data image without a manifest has no URL that could match a target, so leftovers are swept
    // when the whole folder is cleared.
    if (!targets) {
        if (const auto images = list_by_suffix(dir, ".bin")) {
            for (const auto& bin : *images) {
                fs::path sibling = bin;
                sibling.replace_extension(".json");
                std::error_code ec;
                const bool has_manifest = fs::exists(sibling, ec);
                // If it cannot be told whether a manifest exists, the sweep stops, so an image
                // that may belong to a kept entry is not deleted as a leftover.
                if (ec) break;
                // Images whose manifest is still there belong to entries that were kept, are in
                // use or are waiting for deletion.
                if (has_manifest || is_live_image(bin)) continue;
                const auto length = fs::file_size(bin, ec);
                // A file whose length cannot be read is still removed, but adds 0 to the byte
                // count.
                const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(length);
                ec.clear();
                // remove() returns false without an error when the file has already gone, so a
                // file that something else deleted is not counted.
                if (fs::remove(bin, ec) && !ec) {
                    result.removed_bytes += bytes;
                    ++result.removed_entries;
                }
            }
        }
        // Temporaries of manifest writes that never finished (those of earlier versions, and
        // any the atomic writer had to name before it was cut off).
        if (const auto temps = list_by_suffix(dir, ".json.tmp")) {
            for (const auto& tmp : *temps) remove_file(tmp);
        }
        for (const auto& tmp : leftover_temporaries(dir, ".json")) remove_file(tmp);
    }
    return result;
}

// Tries the queued deletions again and returns how many succeeded. Pairs whose data image is still
// active, or that fail once more, stay queued for the next call.
int MediaCacheStore::retry_pending_deletions(const std::vector<fs::path>& active_data_paths) {
    const auto active = path_set(active_data_paths);
    std::set<std::pair<std::string, std::string>> pending;
    {
        std::lock_guard g(_lock);
        // Works on a copy, so _lock is not held while files are deleted and clear can queue more
        // pairs meanwhile. A finished pair is then erased by value.
        pending = _pending_delete;
    }
    int done = 0;
    for (const auto& pair : pending) {
        if (active.count(normalized_path_text(pair.second))) continue;
        if (_delete_entry(pair.first, pair.second)) {
            std::lock_guard g(_lock);
            _pending_delete.erase(pair);
            ++done;
        }
    }
    return done;
}

// Removes entries in two passes, first those past the age limit, then the least recently used
// until the size limit is met, and returns the cached bytes that remain. A limit given in the
// options replaces the store's own, and an explicit 0 switches that limit off for this call.
std::int64_t MediaCacheStore::trim(const MediaCacheTrimOptions& options) {
    const MediaCachePolicy pol = policy();
    const std::int64_t size_limit =
        std::max<std::int64_t>(0, options.max_bytes ? *options.max_bytes : pol.max_bytes);
    const std::int64_t age_days =
        std::max<std::int64_t>(0, options.max_age_days ? *options.max_age_days : pol.retention_days);
    const fs::path dir = resolve_dir(options.cache_dir);
    std::set<std::string> keep = url_set(options.keep_urls, false);
    // Active URLs are protected in the same way as kept ones. Unlike clear, trim skips them
    // without queuing them for deletion.
    for (auto& u : url_set(options.active_urls, false)) keep.insert(u);
    const auto live_images = path_set(options.active_data_paths);

    struct Record {
        double accessed;
        std::string url;
        fs::path meta;
        fs::path data;
        std::int64_t size;
        bool kept;
    };
    std::vector<Record> records;
    std::int64_t total = 0;
    const auto manifests = list_by_suffix(dir, ".json");
    if (!manifests) return 0;
    for (const auto& meta : *manifests) {
        const auto manifest = read_cache_manifest(meta);
        if (!manifest) continue;
        const std::string& url = manifest->url;
        const fs::path data = data_path_for_manifest(meta);
        const std::int64_t bytes = _cached_bytes(*manifest, meta, url, dir);
        // An entry with no recorded access is aged by its last update. Using the 0 itself would
        // make it look older than all the others and remove it first.
        const double accessed =
            manifest->last_accessed_at != 0.0 ? manifest->last_accessed_at : manifest->updated_at;
        const bool kept = keep.count(url) > 0 ||
                          (!live_images.empty() && live_images.count(normalized_path_text(data)));
        records.push_back({accessed, url, meta, data, bytes, kept});
        // Protected entries count towards the total although they cannot be removed, so the result
        // can stay above the limit.
        total += bytes;
    }

    if (age_days > 0) {
        // Clock and manifests both count in seconds: a limit of 30 days is 30 * 86400 = 2592000
        // seconds before now. An entry last used exactly at the cutoff stays.
        const double cutoff = now() - static_cast<double>(age_days) * 86400.0;
        std::vector<Record> left;
        for (auto& r : records) {
            if (r.kept || r.accessed >= cutoff) {
                left.push_back(std::move(r));
                continue;
            }
            // An entry that could not be deleted keeps its size in the total and its place in the
            // list, so the size pass may try it again.
            if (_delete_entry(r.meta, r.data))
                total -= r.size;
            else
                left.push_back(std::move(r));
        }
        records = std::move(left);
    }
    if (size_limit == 0 || total <= size_limit) return std::max<std::int64_t>(0, total);

    // Listing order is by file name, so equal access times always go in the same order.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.accessed < b.accessed; });
    // Goes from the oldest access to the newest. With a limit of 60 and sizes 30, 20 and 50, the
    // total falls from 100 to 70 and then to 50, and the third entry stays.
    for (const auto& r : records) {
        if (total <= size_limit) break;
        if (r.kept) continue;
        // The total falls by what was really deleted. After a failure the loop goes on and takes a
        // more recently used entry instead.
        if (_delete_entry(r.meta, r.data)) total -= r.size;
    }
    return std::max<std::int64_t>(0, total);
}

// Meant to be called often: it trims at most once per 30 seconds of the store's clock, and other
// calls return at once.
void MediaCacheStore::maybe_trim(const CacheDir& cache_dir, const std::vector<std::string>& active_urls,
                                 const std::vector<fs::path>& active_data_paths) {
    const double t = now();
    {
        std::lock_guard g(_trim_lock);
        if (t - _last_trim_at < 30.0) return;
        // Set before the trim runs, in the same locked step as the check, so of several threads
        // arriving together one goes on. The lock is released before trim, so the others do not
        // wait for the disk.
        _last_trim_at = t;
    }
    MediaCacheTrimOptions opts;
    opts.cache_dir = cache_dir;
    opts.active_urls = active_urls;
    opts.active_data_paths = active_data_paths;
    trim(opts);
}

std::set<std::pair<std::string, std::string>> MediaCacheStore::pending_deletions() const {
    std::lock_guard g(_lock);
    // Returns a copy made under the lock, so the caller can walk it while other threads change the
    // queue.
    return _pending_delete;
}

}  // namespace vantoli
