#pragma once

#include <QString>
#include <QVariant>

#include "vantoli/backend/cache/media_source.h"

namespace vantoli {

// The one-line technical summary of a track:
// "<source> :: <format> :: <sample rate> :: <bit rate> :: <channels> :: <size>",
// e.g. "LOCAL :: MP3 :: 44.1kHz :: 128kbps :: 2ch :: 6.10MB". Unknown values show as "-" and an
// unknown format as "UNKNOWN". Numbers may be given as integers, floats (truncated), booleans or
// texts of whole numbers; any other value throws ValueError or TypeError and no text is made.
QString format_media_technical_info(const QString& path, const QVariant& media_format = QVariant(),
                                    const QVariant& sample_rate = QVariant(),
                                    const QVariant& bitrate = QVariant(),
                                    const QVariant& channels = QVariant(),
                                    const QVariant& file_size = QVariant(),
                                    const QVariant& duration_ms = QVariant());
// The same for a path already described by describe_media_source, for callers that have read it.
QString format_media_technical_info(const MediaSourceDescriptor& source, const QVariant& media_format,
                                    const QVariant& sample_rate, const QVariant& bitrate,
                                    const QVariant& channels, const QVariant& file_size,
                                    const QVariant& duration_ms);

// "LOCAL", "URL" (http and https) or "STREAM" (other network sources), by the path alone.
QString media_source_label(const QString& path, const QVariant& duration_ms = QVariant(),
                           const QVariant& file_size = QVariant());

QString _format_sample_rate(const QVariant& sample_rate);  // "44.1kHz", "48kHz", "-"
QString _format_bitrate(const QVariant& bitrate);          // "128kbps", "-"
QString _format_size(const QVariant& size_bytes);          // "1023B", "1.50KB", "100KB", "-"

}  // namespace vantoli
