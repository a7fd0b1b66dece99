// The playing track's embedded picture, copied into the per-user cover cache.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/user_dirs.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

namespace {

// Finds the picture embedded in a local audio file, writes it to the cover cache under the track's
// id and returns the path of that copy. The sources are tried in a fixed order: ID3v2 picture, MP4
// cover, FLAC picture list, then the Vorbis comment fields metadata_block_picture and coverart.
// The first source that yields a written file ends the search, and an empty path means no cover.
// TagLib opens the file and supplies the first three sources, while Vorbis comments are parsed
// here from their raw bytes, so repeated fields keep their order.
QByteArray bytes_of(const TagLib::ByteVector& v) {
    return QByteArray(v.data(), static_cast<qsizetype>(v.size()));
}

QString qstr(const TagLib::String& s) { return QString::fromStdWString(s.toWString()); }

// Vorbis comment lengths are little-endian. The caller must have checked that four bytes are
// there; reading them as unsigned keeps a byte above 0x7F from being sign-extended.
std::uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(u[0]) | (std::uint32_t(u[1]) << 8) | (std::uint32_t(u[2]) << 16) |
           (std::uint32_t(u[3]) << 24);
}

// The big-endian counterpart, for FLAC block headers and picture blocks: 00 00 01 02 gives 258.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

// The ID3v2 tag of the formats that carry one, or null.
TagLib::ID3v2::Tag* id3v2_of(TagLib::File* file) {
    // The has-tag test is needed because TagLib may return a tag object even when the file on disk
    // carries none.
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file))
        return f->hasID3v2Tag() ? f->ID3v2Tag() : nullptr;
    if (auto* f = dynamic_cast<TagLib::TrueAudio::File*>(file))
        return f->hasID3v2Tag() ? f->ID3v2Tag() : nullptr;
    if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return f->hasID3v2Tag() ? f->ID3v2Tag() : nullptr;
    if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
        return f->hasID3v2Tag() ? f->tag() : nullptr;
    return nullptr;
}

// The VORBIS_COMMENT block of a native FLAC file, read by hand: the tag reader turns picture
// fields into pictures of its own and loses the pairing of legacy covers with their types.
std::optional<QByteArray> flac_comment_block(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray head = f.read(10);
    qint64 pos = 0;
    // An ID3v2 tag may stand before the FLAC marker and has to be skipped.
    if (head.size() == 10 && head.startsWith("ID3")) {
        const auto* u = reinterpret_cast<const unsigned char*>(head.constData());
        // The tag size uses seven bits per byte: 00 00 02 01 means 2 * 128 + 1 = 257. With the
        // 10-byte header the stream starts at 267, or at 277 when flag 0x10 announces a footer.
        const qint64 size = (qint64(u[6] & 0x7F) << 21) | (qint64(u[7] & 0x7F) << 14) |
                            (qint64(u[8] & 0x7F) << 7) | qint64(u[9] & 0x7F);
        pos = 10 + size + ((u[5] & 0x10) ? 10 : 0);
    }
    if (!f.seek(pos) || f.read(4) != "fLaC") return std::nullopt;
    for (;;) {
        const QByteArray bh = f.read(4);
        if (bh.size() != 4) return std::nullopt;
        // A block header packs three values: the top bit marks the last block, the next seven bits
        // give the type and the remaining 24 the length. 84 00 00 28 is a last block of type 4
        // with 40 bytes.
        const bool last = (static_cast<unsigned char>(bh[0]) & 0x80) != 0;
        const int type = static_cast<unsigned char>(bh[0]) & 0x7F;
        const qint64 len = qint64(be32(bh.constData()) & 0xFFFFFF);
        if (type == 4) {
            QByteArray body = f.read(len);
            // A file that ends inside the block gives nothing, not a partial comment.
            if (body.size() != len) return std::nullopt;
            return body;
        }
        // Skips to the next header. The walk stops at the last block and at the invalid type 127.
        // The position is compared with the file size because seeking past the end of a file can
        // succeed.
        if (last || type == 127 || !f.seek(f.pos() + len) || f.pos() > f.size()) return std::nullopt;
    }
}

// The raw Vorbis comment of a file that carries one, as its fields; nothing when the file has
// none or its lengths overrun.
std::optional<RawTagCollection> raw_vorbis_comment(TagLib::File* file, const QString& path) {
    // Native FLAC is read from `path`, so that must name the same file as `file`. The Ogg formats
    // below take their comment from packet 1, the one after the identification header.
    if (dynamic_cast<TagLib::FLAC::File*>(file)) {
        const auto block = flac_comment_block(path);
        if (!block) return std::nullopt;
        return parse_vorbis_comment(*block);
    }
    QByteArray packet;
    if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        packet = bytes_of(f->packet(1));
        // Each format puts its own lead-in before the common layout, and it must be removed so
        // that the data starts with the vendor length. For Vorbis it is the byte 3 and "vorbis",
        // seven bytes together.
        if (!packet.startsWith("\x03vorbis")) return std::nullopt;
        packet.remove(0, 7);
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        packet = bytes_of(f->packet(1));
        if (!packet.startsWith("OpusTags")) return std::nullopt;
        packet.remove(0, 8);
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
        // Speex has no lead-in, so the packet is parsed from its first byte.
        packet = bytes_of(f->packet(1));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        packet = bytes_of(f->packet(1));
        // In Ogg FLAC the packet is a metadata block with its four-byte header; type 4 is the
        // Vorbis comment, and the mask removes the last-block bit.
        if (packet.size() < 4 || (static_cast<unsigned char>(packet[0]) & 0x7F) != 4)
            return std::nullopt;
        packet.remove(0, 4);
    } else {
        return std::nullopt;
    }
    return parse_vorbis_comment(packet);
}

// The bytes a Vorbis comment value stands for as base64 text: only its ASCII characters count.
QByteArray ascii_only(const QByteArray& value) {
    QByteArray out;
    out.reserve(value.size());
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x80) out.append(c);
    return out;
}

}  // namespace

// Skips characters outside the alphabet, such as line breaks, but insists on complete groups of
// four. Empty input gives empty bytes, which differs from the "nothing" of a broken text.
std::optional<QByteArray> decode_base64_lenient(const QByteArray& text) {
    static const auto table = [] {
        // Built once; maps each byte to its 6-bit value, or to -1 when it is not in the alphabet.
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    QByteArray out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad = 0;  // position in the current group of four characters
    int pads = 0;
    std::uint32_t bits = 0;
    int nbits = 0;
    for (char ch : text) {
        // In "TQ==" two characters are read, the first "=" makes three and the second completes
        // the group, so one byte is returned. A "=" after fewer than two characters of a group is
        // skipped.
        if (ch == '=') {
            // Padding that completes a group ends the data; what follows is ignored.
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        // Only an unbroken run of padding may complete a group, so a data character between two
        // "=" starts the count again.
        pads = 0;
        bits = (bits << 6) | std::uint32_t(v);
        // Six bits arrive per character and a byte leaves as soon as eight are held. Over one
        // group the held count goes 6, 12, 10, 8, leaving 0, 2 or 4 bits between characters, so
        // `bits` stays small.
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.append(static_cast<char>((bits >> nbits) & 0xFF));
            bits &= (1u << nbits) - 1;
        }
        quad = (quad + 1) & 3;
    }
    // "TWE" ends at position 3 and gives nothing, while "TWE=" returned above with two bytes.
    if (quad != 0) return std::nullopt;  // a length that does not fit, or missing padding
    return out;
}

// Reads the vendor text, a field count and then that many "NAME=value" items, each with a length
// in front. Bytes after the last field are ignored.
std::optional<RawTagCollection> parse_vorbis_comment(const QByteArray& body) {
    const qsizetype n = body.size();
    qsizetype at = 0;
    const auto u32 = [&](std::uint32_t& v) {
        // `at` does not pass `n`, so this difference cannot be negative; comparing it avoids a sum
        // that might overflow.
        if (n - at < 4) return false;
        v = le32(body.constData() + at);
        at += 4;
        return true;
    };
    std::uint32_t vendor = 0;
    std::uint32_t count = 0;
    if (!u32(vendor) || vendor > std::uint64_t(n - at)) return std::nullopt;
    at += vendor;
    if (!u32(count)) return std::nullopt;
    RawTagCollection out;
    // The count comes from the file and is not used to reserve memory. If it is too large, the
    // loop ends at the first length that is missing.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        // An overrun rejects the whole comment, including fields already read.
        if (!u32(len) || len > std::uint64_t(n - at)) return std::nullopt;
        const QByteArray item = body.sliced(at, len);
        at += len;
        const qsizetype eq = item.indexOf('=');
        if (eq < 0) continue;  // no field name: not a field
        const QString key = QString::fromUtf8(item.first(eq));
        // Only the first "=" separates, so the padding of a base64 value stays part of the value.
        const QByteArray value = item.sliced(eq + 1);
        // Names that differ only in case share one entry under the first spelling. Their values
        // stay in file order, which the pairing of covers with their types relies on.
        auto found = std::find_if(out.begin(), out.end(), [&](const auto& kv) {
            return kv.first.compare(key, Qt::CaseInsensitive) == 0;
        });
        if (found == out.end())
            out.emplace_back(key, QList<QByteArray>{value});
        else
            found->second.append(value);
    }
    return out;
}

// A null collection counts as empty, and the name is matched without regard to case.
QList<QByteArray> TamselExtractor::_tag_values(const RawTagCollection* tags, const QString& key) {
    QList<QByteArray> out;
    if (!tags) return out;
    for (const auto& [k, values] : *tags)
        if (k.toLower() == key.toLower()) out += values;
    return out;
}

// A declared type that names a known format decides; the bytes are looked at when it is empty or
// unknown. If neither helps, the answer is ".jpg", so there is an extension in each case.
QString TamselExtractor::_guess_image_ext(const QByteArray& data, const QString& mime) {
    const QString m = mime.toLower();
    if (m.contains(u"png")) return QStringLiteral(".png");
    if (m.contains(u"webp")) return QStringLiteral(".webp");
    if (m.contains(u"gif")) return QStringLiteral(".gif");
    if (m.contains(u"bmp")) return QStringLiteral(".bmp");
    if (m.contains(u"jpeg") || m.contains(u"jpg")) return QStringLiteral(".jpg");
    if (data.startsWith(QByteArray::fromHex("89504E470D0A1A0A"))) return QStringLiteral(".png");
    if (data.startsWith(QByteArray::fromHex("FFD8FF"))) return QStringLiteral(".jpg");
    if (data.startsWith("GIF87a") || data.startsWith("GIF89a")) return QStringLiteral(".gif");
    // A WebP file is a RIFF container with its format name at offset 8, after the four-byte size.
    // The length test comes first because sliced() requires the range to exist.
    if (data.size() >= 12 && data.startsWith("RIFF") && data.sliced(8, 4) == "WEBP")
        return QStringLiteral(".webp");
    if (data.startsWith("BM")) return QStringLiteral(".bmp");
    return QStringLiteral(".jpg");
}

// Gives the type text and the picture data of a FLAC picture block. A block that is too short
// yields an empty pair, which the writer treats as no picture. With all texts and data empty, a
// block is still eight numbers, or 32 bytes.
std::pair<QString, QByteArray> TamselExtractor::_parse_flac_picture_block(const QByteArray& block) {
    // Lengths are read as 64-bit sums, so a length near 2^32 can never wrap past the check.
    const std::uint64_t n = static_cast<std::uint64_t>(block.size());
    std::uint64_t at = 0;
    const auto u32 = [&](std::uint32_t& v) {
        // Every read moves `at` forward, so the calls below must follow the order of the block
        // exactly.
        if (at + 4 > n) return false;
        v = be32(block.constData() + at);
        at += 4;
        return true;
    };
    std::uint32_t v = 0;
    // The first number is the picture type, which is not used; the second read overwrites it with
    // the length of the MIME text.
    if (!u32(v) || !u32(v) || at + v > n) return {};
    const QString mime = QString::fromLatin1(block.constData() + at, qsizetype(v));
    at += v;
    if (!u32(v) || at + v > n) return {};
    // Steps over the description.
    at += v;
    // Width, height, colour depth and number of colours are read past to reach the data length.
    for (int i = 0; i < 4; ++i)
        if (!u32(v)) return {};
    if (!u32(v) || at + v > n) return {};
    return {mime, block.sliced(qsizetype(at), qsizetype(v))};
}

// Creates the folder when needed and returns an empty string if that fails, so the caller can
// report it.
QString TamselExtractor::_cover_cache_dir() {
    try {
        const Path dir = USER_CACHE_DIR() / "images" / "covers";
        ensure_dir(dir);
        return QFile::decodeName(QByteArray::fromStdString(dir.string()));
    } catch (const std::exception&) {
        return {};
    }
}

QString TamselExtractor::_write_cover_bytes(std::int64_t track_id, const QByteArray& data,
                                            const QString& mime) const {
    // No data means no picture. Returning here avoids a warning about the folder when there is
    // nothing to write.
    if (data.isEmpty()) return {};
    const QString folder = _cover_cache_dir();
    if (folder.isEmpty()) {
        log_line(_logger, LogLevel::Warning, "[metadata] ",
                 "the cover of track " + std::to_string(track_id) + " could not be written: no folder for covers at " +
                     (USER_CACHE_DIR() / "images" / "covers").string());
        return {};
    }
    // The id alone identifies the track, and the extension depends on the picture, so callers have
    // to use the returned path and not build it themselves. Track 7 with PNG data becomes
    // "track_7.png".
    const QString path = QDir(folder).filePath(QStringLiteral("track_") +
                                               QString::number(track_id) +
                                               _guess_image_ext(data, mime));
    write_file_atomic(std::filesystem::path(QFile::encodeName(path).toStdString()), data);  // the earlier picture stays whole
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Failures reported as standard exceptions end in an empty path, so a damaged file or a full disk
// does not disturb the caller.
QString TamselExtractor::_try_extract_embedded_cover(std::int64_t track_id,
                                                     const QString& base_path) const {
    try {
        if (!metadata_detail::is_regular_file(base_path)) return {};
        const QString local =
            QFile::decodeName(QByteArray::fromStdString(metadata_detail::local_file_path(base_path)));
        const QByteArray name = QFile::encodeName(base_path);
        // The second argument tells TagLib to skip the audio properties, since only the tags are
        // needed.
        TagLib::FileRef ref(name.constData(), false);
        TagLib::File* file = ref.file();
        if (ref.isNull() || !file || !file->isValid()) return {};

        // A picture that cannot be written is lost to the listener, unlike one that is not
        // there: the callers below go on with the next source, so it is told here.
        const auto write = [&](const QByteArray& data, const QString& mime) {
            try {
                return _write_cover_bytes(track_id, data, mime);
            } catch (const std::exception& e) {
                log_line(_logger, LogLevel::Warning, "[metadata] ",
                         "the cover of track " + std::to_string(track_id) + " could not be written: " + e.what());
                throw;
            }
        };

        // Attached pictures: the first frame alone counts, whatever its picture type.
        if (TagLib::ID3v2::Tag* id3 = id3v2_of(file)) {
            // Has its own handler so that a failed write leaves the sources further down to be
            // tried.
            try {
                const TagLib::ID3v2::FrameList frames = id3->frameList("APIC");
                if (!frames.isEmpty()) {
                    // The cast is null when TagLib did not read the frame as a picture; the search
                    // then moves on.
                    if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front())) {
                        const QByteArray data = bytes_of(pic->picture());
                        if (!data.isEmpty()) {
                            const QString out = write(data, qstr(pic->mimeType()));
                            if (!out.isEmpty()) return out;
                        }
                    }
                }
            } catch (const std::exception&) {
                // A picture that cannot be written: the other sources may still give one.
            }
        }

        if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file); mp4 && mp4->hasMP4Tag()) {
            try {
                for (const auto& [key, item] : mp4->tag()->itemMap()) {
                    // The atom name is compared in lower case, so an unusual spelling of "covr" is
                    // found too.
                    if (qstr(key).toLower() != u"covr") continue;
                    for (const TagLib::MP4::CoverArt& art : item.toCoverArtList()) {
                        // No type is passed, so the extension follows from the picture's first
                        // bytes.
                        const QString out = write(bytes_of(art.data()), {});
                        if (!out.isEmpty()) return out;
                    }
                }
            } catch (const std::exception&) {
                // As above: go on with the next source.
            }
        }

        if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
            const auto pictures = flac->pictureList();
            if (!pictures.isEmpty()) {
                // The list's first picture alone is used, whatever its type, as with the ID3v2
                // frames.
                const TagLib::FLAC::Picture* first = pictures.front();
                const QByteArray data = bytes_of(first->data());
                if (!data.isEmpty()) {
                    const QString out = write(data, qstr(first->mimeType()));
                    if (!out.isEmpty()) return out;
                }
            }
        }

        // For formats without a Vorbis comment, such as MP3 and MP4, the search ends here.
        const auto comments = raw_vorbis_comment(file, local);
        if (!comments) return {};
        const RawTagCollection* tags = &*comments;

        for (const QByteArray& value : _tag_values(tags, QStringLiteral("metadata_block_picture"))) {
            try {
                // The value is base64 text around a FLAC picture block, so it is decoded twice:
                // first to bytes, then to type and data. Text that is no base64 is passed over.
                const auto block = decode_base64_lenient(ascii_only(value));
                if (!block) continue;
                const auto [mime, data] = _parse_flac_picture_block(*block);
                const QString out = write(data, mime);
                if (!out.isEmpty()) return out;
            } catch (const std::exception&) {
                // This picture cannot be written; the next one may be.
            }
        }

        // The older form keeps the bare picture in one field and its type in another. They are
        // matched by position: the second coverart belongs to the second coverartmime.
        const QList<QByteArray> covers = _tag_values(tags, QStringLiteral("coverart"));
        QStringList types;
        for (const QByteArray& t : _tag_values(tags, QStringLiteral("coverartmime")))
            types.append(QString::fromUtf8(t));
        for (qsizetype i = 0; i < covers.size(); ++i) {
            // Vorbis comment values are texts: one that is no base64 stands for no picture.
            const QByteArray data = decode_base64_lenient(ascii_only(covers[i])).value_or(QByteArray());
            // With three covers and one type, the last two get an empty type and are judged by
            // their bytes. A cover that did not decode is empty here and writes nothing, yet it
            // keeps its position, so later pairs stay aligned.
            const QString out = write(data, i < types.size() ? types[i] : QString());
            if (!out.isEmpty()) return out;
        }
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace vantoli
