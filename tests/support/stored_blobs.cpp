/*
 * Builds stored blobs piece by piece: the binary ones from varints, the JSON ones by joining text.
 * The playlists blob is a plain header followed by one zlib stream, fed in steps so that its long
 * name is never in memory whole. A bookmark record goes into the bookmarks document as it stands.
 */
#include "support/stored_blobs.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace vantoli::test {

QByteArray changed(const QByteArray& blob, const QByteArray& from, const QByteArray& to) {
    const qsizetype at = blob.indexOf(from);
    EXPECT_GE(at, 0) << "nothing holds " << from.toStdString();
    // The change is made on a copy; without a match the blob comes back as it was, after the
    // failure is recorded.
    return at < 0 ? blob : QByteArray(blob).replace(at, from.size(), to);
}

QByteArray stored_varint(std::uint64_t n) {
    QByteArray out;
    // Seven bits a byte, lowest first, with 0x80 where more follow: 300 gives AC 02. The loop runs
    // at least once, so 0 gives one byte.
    do {
        char c = static_cast<char>(n & 0x7F);
        n >>= 7;
        if (n) c = static_cast<char>(c | 0x80);
        out.append(c);
    } while (n);
    return out;
}

QByteArray playlists_named_by_a_long_text(std::uint64_t length) {
    const auto varint = stored_varint;
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 6), Z_OK);
    QByteArray out("PLS4\x01");
    QByteArray room(1 << 20, '\0');
    const auto feed = [&](const QByteArray& in, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
        zs.avail_in = static_cast<uInt>(in.size());
        // A full output buffer means deflate may hold more, so it runs again until some room is
        // left over.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(room.data());
            zs.avail_out = static_cast<uInt>(room.size());
            deflate(&zs, flush);
            out.append(room.constData(), room.size() - static_cast<qsizetype>(zs.avail_out));
        } while (zs.avail_out == 0);
    };
    // Active playlist 0 of one, both modes 0, one text: the name.
    feed(varint(0) + varint(1) + varint(0) + varint(0) + varint(1) + varint(length), Z_NO_FLUSH);
    const QByteArray piece(1 << 20, 'a');
    // The last piece is cut to what is left, so exactly `length` letters go in.
    for (std::uint64_t done = 0; done < length; done += static_cast<std::uint64_t>(piece.size()))
        feed(done + static_cast<std::uint64_t>(piece.size()) <= length
                 ? piece
                 : piece.left(static_cast<qsizetype>(length - done)),
             Z_NO_FLUSH);
    // Playlist id 1 named by text 1, no current track, no folder, no tracks.
    feed(varint(1) + varint(1) + varint(0) + varint(0) + varint(0), Z_FINISH);
    deflateEnd(&zs);
    return out;
}

QByteArray stored_bookmark(std::int64_t id, std::int64_t track, const char* position) {
    return "{\"bookmark_id\":" + QByteArray::number(id) + ",\"playlist_id\":1,\"track_id\":" + QByteArray::number(track) +
           ",\"position\":" + position +
           ",\"track_metadata\":{},\"state\":\"track_valid\",\"invalid_reason\":\"\",\"created_at\":1700000000000}";
}

QByteArray stored_bookmarks(std::int64_t next_id, const QList<QByteArray>& records, const QByteArray& resume) {
    QByteArray list;
    for (const QByteArray& r : records) list += (list.isEmpty() ? "" : ",") + r;
    return "{\"version\":2,\"next_id\":" + QByteArray::number(next_id) + ",\"bookmarks\":[" + list +
           "],\"last_playing_bookmark\":" + resume + "}";
}

}  // namespace vantoli::test
