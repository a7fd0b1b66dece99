#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <cstddef>
#include <functional>
#include <optional>

namespace vantoli {

// A file path or web address that may name a time range of the file. The range travels as the
// suffix "#t=<start>,<end>" on the path, so a reference goes unchanged wherever a path goes.
// An end of 0 or less means "until the end of the file".
struct MediaRef {
    QString base_path;
    double start_sec = 0.0;
    double end_sec = 0.0;

    bool is_segment() const { return start_sec > 0.0 || end_sec > 0.0; }

    bool operator==(const MediaRef&) const = default;
};

size_t qHash(const MediaRef& r, size_t seed = 0) noexcept;

// Splits a reference into path and times. Never fails: a text without a valid suffix is a plain
// path. A negative start is clamped to 0; the end is kept as written.
MediaRef parse_media_ref(const QString& path);

// The reference text for a range of a file: the trimmed path alone when both times are 0 or
// less (or when the path is empty: then the empty text), otherwise the path with the suffix,
// times written to the millisecond. A missing time counts as 0.
QString build_segment_ref(const QString& base_path, std::optional<double> start_sec,
                          std::optional<double> end_sec);

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::MediaRef)

template <>
struct std::hash<vantoli::MediaRef> {
    std::size_t operator()(const vantoli::MediaRef& r) const noexcept { return vantoli::qHash(r); }
};
