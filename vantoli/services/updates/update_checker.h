#pragma once

// Vantoli update checking helpers: the record of a published release, version comparison, the
// release manifest, the release check with its releases-page fallback, and the installer
// download. Plain functions over the one HTTP client; no user interface, no state between calls.
// The network functions block and belong on worker threads.
//
// Everything fetched here is fetched over https only, redirects included, with the server's
// certificate verified. A release is installable only when its installer comes over https and
// the manifest gives its SHA-256 digest: `download_installer` refuses any other release before it
// sends a request, so nothing unverified is ever written under the installer's name.

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/json_text.h"

namespace vantoli {

// Addresses fixed when the program is built (CMake cache values; a default build names
// placeholders under ".invalid", which never resolve).
extern const char* const DEFAULT_RELEASES_PAGE_URL;
extern const char* const DEFAULT_UPDATE_MANIFEST_URL;
extern const std::array<const char*, 1> DEFAULT_UPDATE_MANIFEST_URLS;
inline constexpr const char* UPDATE_MANIFEST_URL_ENV = "VANTOLI_UPDATE_MANIFEST_URL";

// Largest bodies read into memory: a manifest and a releases page.
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 1 << 20;
inline constexpr std::int64_t MAX_RELEASES_PAGE_BYTES = 8 << 20;
// Largest installer taken when neither the answer nor the manifest says how large it is.
inline constexpr std::int64_t MAX_UNSIZED_INSTALLER_BYTES = std::int64_t(2) << 30;

// One published release. Immutable once made.
struct UpdateInfo {
    QString version;
    QString download_url;
    QString page_url = QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL);
    QString build_date;
    QString description;
    QString sha256;
    std::optional<std::int64_t> size_bytes;
    QString source_url;

    // True when this release is newer than `current_version` (compare_versions gives 1).
    bool is_newer_than(const QString& current_version) const;
    bool operator==(const UpdateInfo&) const = default;
};

// Every failure of the release check and of the installer's integrity test.
class UpdateCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The check had nowhere to look: every address it would ask is a placeholder of the build (under
// ".invalid"), so nothing was asked.
class UpdateAddressMissing : public UpdateCheckError {
public:
    UpdateAddressMissing() : UpdateCheckError("this build has no update address") {}
};

// Whether `url` is a placeholder of the build: its host lies under the reserved ".invalid".
bool is_placeholder_address(const QString& url);

// The download was cancelled ("Download cancelled."). Not an UpdateCheckError.
class DownloadCancelled : public std::runtime_error {
public:
    DownloadCancelled() : std::runtime_error("Download cancelled.") {}
};

// The numeric parts of the leftmost dotted number in `version`, as ASCII digit strings without
// leading zeros ("0" for a zero part), of any length; empty when there is none.
QStringList _version_parts(const QString& version);
// 1 when `left` is newer, -1 when `right` is, 0 when they count as equal.
int compare_versions(const QString& left, const QString& right);
// Orders two results of _version_parts element by element, numerically; a proper prefix is
// smaller. -1, 0 or 1.
int compare_version_parts(const QStringList& left, const QStringList& right);

// Whether the release may be downloaded and run: its installer address is https and the
// manifest gave a digest of 64 hexadecimal digits.
bool is_installable(const UpdateInfo& update);

// ---- The release manifest (decoded JSON)

// Trimmed text of any JSON value; empty for an absent or empty one.
QString _coerce_str(const OrderedJson* value);
// An integer, or none when the value is none or cannot be read as one.
std::optional<std::int64_t> _coerce_int(const OrderedJson* value);
// `url` resolved against `base_url` as a reference (RFC 3986).
QString _resolve_url(const QString& url, const QString& base_url);

// The chosen download of a manifest: empty when there is none.
struct ManifestAsset {
    QString url;  // trimmed, never empty when found
    std::optional<OrderedJson> sha256;
    std::optional<OrderedJson> size;
    QString name;  // for an entry of "assets": trimmed and lower-cased
    bool empty() const { return url.isEmpty(); }
};
ManifestAsset _asset_from_manifest(const OrderedJson& payload);

// Throws UpdateCheckError when the manifest names no version or no download.
UpdateInfo update_info_from_manifest(const OrderedJson& payload,
                                     const QString& source_url = QString::fromUtf8(DEFAULT_UPDATE_MANIFEST_URL));

// ---- The releases page

// Collects the completed links of an HTML page, in document order, on a small tokenizer of its
// own: tags with attributes (with or without values), text, comments and declarations skipped,
// the content of script and style skipped, named character references through libxml2's table,
// numeric ones by code point. A tag or comment the text ends inside is never reported.
class DownloadLinkParser {
public:
    using Attr = std::pair<QString, std::optional<QString>>;

    void feed(std::string_view utf8);

    void handle_starttag(const QString& tag, const std::vector<Attr>& attrs);
    void handle_data(const QString& data);
    void handle_endtag(const QString& tag);

    std::vector<std::pair<QString, QString>> links;
    QString _current_href;
    QStringList _text_parts;
};

// Text with its HTML character references resolved (named: libxml2's table, ';' required;
// numeric: by code point, invalid ones as U+FFFD).
std::string unescape_html(std::string_view text);

// The newest release linked from a releases page. Throws UpdateCheckError "No Vantoli setup
// download link was found.".
UpdateInfo update_info_from_html(const QString& html,
                                 const QString& source_url = QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL));

// ---- The release check

// One https fetch of a whole body (at most `max_bytes`). HttpStatusError for an error status,
// HttpError "address is not https" for another scheme (also after a redirect), other HttpErrors
// for everything else. `cancel` ends it at once.
std::string _read_url(const QString& url, double timeout, std::int64_t max_bytes,
                      const CancelToken& cancel = CancelToken());

// The newer release, or none when the first source that answered offers nothing newer. Throws
// UpdateCheckError listing every source's failure when none answered. A placeholder address is
// not asked and is no failure of its own: when every source is one, UpdateAddressMissing.
std::optional<UpdateInfo> check_for_update(
    const QString& current_version, const std::optional<std::vector<QString>>& manifest_urls = std::nullopt,
    const QString& fallback_page_url = QString::fromUtf8(DEFAULT_RELEASES_PAGE_URL), double timeout = 6.0,
    const CancelToken& cancel = CancelToken());

// ---- The installer download

// A single plain file name for the release's installer.
QString installer_filename_for(const UpdateInfo& update);

using DownloadProgress = std::function<void(std::int64_t done, std::int64_t total)>;
using CancelRequested = std::function<bool()>;

// Downloads, verifies and stores the installer; returns its path. Refuses a release that is not
// installable (UpdateCheckError "The release has no SHA-256 checksum." or HttpError "address is
// not https") before anything is created or sent. DownloadCancelled, UpdateCheckError, HttpError
// or IoError; a failure leaves no file of the call behind. `cancel` ends the request wherever it
// waits; a request so ended while `cancel_requested` answers true ends as DownloadCancelled.
QString download_installer(const UpdateInfo& update, const QString& destination_dir,
                           const DownloadProgress& progress = {}, const CancelRequested& cancel_requested = {},
                           double timeout = 15.0, const CancelToken& cancel = CancelToken());

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::UpdateInfo)
