#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace vantoli {

// One snapshot of a running book download, with the figures and the two display lines that
// the download dialog shows.
struct BookDownloadProgress {
    BookDownloadProgress() = default;
    BookDownloadProgress(std::int64_t chapter_index, std::int64_t total_chapters,
                         std::int64_t downloaded_bytes, std::int64_t total_bytes,
                         bool total_bytes_known, double elapsed_seconds,
                         QString current_chapter_title = QString())
        : chapter_index(chapter_index),
          total_chapters(total_chapters),
          downloaded_bytes(downloaded_bytes),
          total_bytes(total_bytes),
          total_bytes_known(total_bytes_known),
          elapsed_seconds(elapsed_seconds),
          current_chapter_title(std::move(current_chapter_title)) {}

    std::int64_t chapter_index = 0;  // counted from 1 while a chapter is fetched
    std::int64_t total_chapters = 0;
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;  // meaningful only when total_bytes_known
    bool total_bytes_known = false;
    double elapsed_seconds = 0.0;
    QString current_chapter_title;

    // Share of the total received, 0..100 unrounded; empty without a usable total.
    std::optional<double> percent() const;
    // Average since the start, never negative.
    double speed_bytes_per_second() const;
    // Seconds still needed at the average speed; empty when it cannot be estimated.
    std::optional<double> eta_seconds() const;

    // The details of a download-progress event: "chapter_index", "total_chapters",
    // "downloaded_bytes", "total_bytes", "total_bytes_known", "elapsed_seconds", "eta_seconds",
    // "percent", "speed_bytes_per_second", "current_chapter_title", "line1", "line2". A missing
    // percentage or estimate is an invalid QVariant.
    QVariantMap to_payload() const;

    bool operator==(const BookDownloadProgress&) const = default;
};

size_t qHash(const BookDownloadProgress& p, size_t seed = 0) noexcept;

// Byte count as shown in the dialog ("1023 B", "1.5 KB", "1024.0 KB", "5120.0 TB"). Fractions
// are cut, negative values count as 0.
QString _format_bytes(double value);
// "m:ss" or "h:mm:ss", rounded to the second (half to even); "?" without a value.
QString _format_duration(std::optional<double> seconds);

}  // namespace vantoli

Q_DECLARE_METATYPE(vantoli::BookDownloadProgress)

template <>
struct std::hash<vantoli::BookDownloadProgress> {
    std::size_t operator()(const vantoli::BookDownloadProgress& p) const noexcept {
        return vantoli::qHash(p);
    }
};
