/*
 * Finding, decoding and storing a track's embedded cover picture is checked here. The parser tests
 * feed hand-built bytes to the single steps: choosing a file extension, reading a FLAC picture
 * block, decoding base64 and reading Vorbis comments. The MetadataCovers tests then use TagLib to
 * put pictures into copies of generated audio files, run the extractor and inspect the file it
 * leaves in the cover folder under USER_CACHE_DIR(), named after the track id. Generated files are
 * shared within the suite and must not be altered in place, whereas the cached images are removed
 * before each test. The named pipe and the file size limit need a POSIX system.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "support/audio_gen.h"
#include "vantoli/core/user_dirs.h"
#include "vantoli/services/playlist/metadata_service.h"
#include "support/test_values.h"
#include "support/file_size_limit.h"
#include "support/recording_logger.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;


// Just the leading signatures are real; the bodies are filler that no image decoder would accept.
// That suffices because pictures are recognised by their first bytes and stored as they are.
const QByteArray PNG_BYTES = test::hex("89504E470D0A1A0A") + "png-body";
const QByteArray JPEG_BYTES = test::hex("FFD8FFE0") + "jpeg-body";
const QByteArray GIF_BYTES = QByteArray("GIF89a") + "gif-body";

// Most significant byte first, as FLAC picture blocks store their numbers: 258 becomes 00 00 01
// 02.
void put_be32(QByteArray& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.append(char((v >> (8 * i)) & 0xFF));
}

// A FLAC picture block; `declared` overrides the picture's stated length.
QByteArray picture_block(const QByteArray& mime, const QByteArray& data,
                         std::optional<std::uint32_t> declared = {}) {
    QByteArray b;
    // Picture type 3, the front cover.
    put_be32(b, 3);
    put_be32(b, std::uint32_t(mime.size()));
    b += mime;
    put_be32(b, 4);
    b += "desc";
    // Width, height, colour depth and palette size; zero stands for unknown.
    for (int i = 0; i < 4; ++i) put_be32(b, 0);
    put_be32(b, declared.value_or(std::uint32_t(data.size())));
    b += data;
    return b;
}

// The length is passed along, so zero bytes within a picture do not cut it short. TagLib keeps its
// own copy of the data.
TagLib::ByteVector bv(const QByteArray& b) {
    return TagLib::ByteVector(b.constData(), static_cast<unsigned>(b.size()));
}

QString covers_dir() { return QString::fromStdString((USER_CACHE_DIR() / "images" / "covers").string()); }

// An unreadable or empty path gives empty bytes, so a missing cover shows up as a failed
// comparison with the expected picture.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(MetadataCoverParsers, ImageExtensionFromTypeThenBytes) {
    struct Case {
        QByteArray data;
        QString mime, ext;
    };
    // A known type wins over the bytes, even when they disagree: JPEG data declared as image/png
    // gets .png. Without a type the signature decides, and whatever is not recognised, TIFF
    // included, falls back to .jpg. WebP needs 12 bytes, "RIFF", a four-byte size and "WEBP".
    for (const Case& c : {
             Case{JPEG_BYTES, "image/png", ".png"},
             Case{PNG_BYTES, "image/jpg", ".jpg"},
             Case{JPEG_BYTES, "IMAGE/PNG", ".png"},
             Case{{}, "image/webp", ".webp"},
             Case{{}, "x-gif", ".gif"},
             Case{{}, "image/bmp", ".bmp"},
             Case{PNG_BYTES, "image/jpeg", ".jpg"},
             Case{PNG_BYTES, "", ".png"},
             Case{JPEG_BYTES, "", ".jpg"},
             Case{GIF_BYTES, "", ".gif"},
             Case{QByteArray("GIF87a"), "", ".gif"},
             Case{QByteArray("RIFF\x01\x02\x03\x04WEBPVP8 "), "", ".webp"},
             Case{QByteArray("RIFF\x01\x02\x03\x04WEB"), "", ".jpg"},  // 11 bytes: no WebP
             Case{QByteArray("BMxxxx"), "", ".bmp"},
             Case{test::hex("49492A00"), "", ".jpg"},  // TIFF
             Case{test::hex("89504E47"), "", ".jpg"},  // half a PNG signature
         })
        EXPECT_EQ(TamselExtractor::_guess_image_ext(c.data, c.mime), c.ext) << c.mime.toStdString();
}

TEST(MetadataCoverParsers, PictureBlockBoundsAreChecked) {
    using R = std::pair<QString, QByteArray>;
    EXPECT_EQ(TamselExtractor::_parse_flac_picture_block(picture_block("image/png", PNG_BYTES)),
              R("image/png", PNG_BYTES));
    // Bytes after the declared picture length are ignored.
    EXPECT_EQ(TamselExtractor::_parse_flac_picture_block(picture_block("image/png", PNG_BYTES) + "tail"),
              R("image/png", PNG_BYTES));
    // 32 zero bytes are a complete block, eight four-byte fields that are all zero. It parses, but
    // holds no picture.
    EXPECT_EQ(TamselExtractor::_parse_flac_picture_block(QByteArray(32, '\0')), R());
    // A lone E9 is not valid UTF-8; the type is read as Latin-1, where it is an accented e.
    QByteArray latin1 = picture_block("image/\xE9", GIF_BYTES);
    EXPECT_EQ(TamselExtractor::_parse_flac_picture_block(latin1).first, QStringLiteral("image/\u00e9"));

    const QByteArray good = picture_block("image/png", PNG_BYTES);
    QByteArray huge_mime;
    put_be32(huge_mime, 3);
    put_be32(huge_mime, 0xFFFFFFFFu);  // would wrap a 32-bit bound check
    // The first 8 bytes of the good block, picture type and type length, are replaced by the two
    // fields above. In 32 bits, 8 + 0xFFFFFFFF wraps to 7, which would look as if it fitted.
    huge_mime += good.sliced(8);
    // The remaining cases state one picture byte too many, state almost 2^32 of them, end two
    // bytes into the description length (8 + 9 + 2), and end one byte before the picture length is
    // complete.
    for (const QByteArray& bad : {QByteArray(), QByteArray(7, '\0'), huge_mime,
                                  picture_block("image/png", PNG_BYTES, PNG_BYTES.size() + 1),
                                  picture_block("image/png", PNG_BYTES, 0xFFFFFFF0u),
                                  good.first(8 + 9 + 2), good.first(good.size() - PNG_BYTES.size() - 1)})
        EXPECT_EQ(TamselExtractor::_parse_flac_picture_block(bad), R()) << bad.toHex().toStdString();
}

TEST(MetadataCoverParsers, Base64SkipsStrangersAndRefusesBadLengths) {
    struct Case {
        QByteArray in;
        std::optional<QByteArray> out;
    };
    // Characters outside the alphabet are skipped and reading ends at the padding. An empty result
    // and a refusal differ: "!!!" holds no base64 characters and decodes to nothing, while
    // "aGVsbG8" has 7 of them without padding and is refused.
    for (const Case& c : {Case{"aGVsbG8=", QByteArray("hello")}, Case{"aGVs\nbG8=", QByteArray("hello")},
                          Case{"aGVs*bG8=rest ignored", QByteArray("hello")},
                          Case{"aGVsbA==", QByteArray("hell")}, Case{"", QByteArray()},
                          Case{"aGVsbG8", std::nullopt}, Case{"aGVsb", std::nullopt},
                          Case{"a===", std::nullopt}, Case{"!!!", QByteArray()}})
        EXPECT_EQ(decode_base64_lenient(c.in), c.out) << c.in.toStdString();
}

// Builds the body of a Vorbis comment: vendor text, number of fields, then each field with its
// length. A count can be given that does not match the fields present.
QByteArray comment_body(const QList<QByteArray>& items, std::optional<std::uint32_t> count = {}) {
    QByteArray b;
    // Vorbis comments store numbers with the least significant byte first, the reverse of
    // put_be32.
    const auto le = [&b](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
    };
    // The length of the word "vendor".
    le(6);
    b += "vendor";
    le(count.value_or(std::uint32_t(items.size())));
    for (const QByteArray& i : items) {
        le(std::uint32_t(i.size()));
        b += i;
    }
    return b;
}

TEST(MetadataCoverParsers, VorbisCommentFieldsAndLookup) {
    // A field without an equals sign is skipped without spoiling the rest, and "title=x=y" is
    // split at its first one.
    const auto tags = parse_vorbis_comment(
        comment_body({"COVERART=abc", "no separator", "title=x=y", "CoverArt=def", "covr=1"}));
    ASSERT_TRUE(tags);
    // Keys are compared without regard to case, and repeated fields come back in file order.
    EXPECT_EQ(TamselExtractor::_tag_values(&*tags, "coverart"), (QList<QByteArray>{"abc", "def"}));
    EXPECT_EQ(TamselExtractor::_tag_values(&*tags, "TITLE"), (QList<QByteArray>{"x=y"}));
    EXPECT_EQ(TamselExtractor::_tag_values(&*tags, "COVR"), (QList<QByteArray>{"1"}));
    EXPECT_TRUE(TamselExtractor::_tag_values(nullptr, "covr").isEmpty());

    // Lengths that overrun the bytes: the comment is unreadable, never read past its end.
    EXPECT_FALSE(parse_vorbis_comment(comment_body({"a=b"}, 2)));
    // The vendor part takes 10 bytes and the count 4, so byte 15 is the first of the field's four
    // length bytes.
    EXPECT_FALSE(parse_vorbis_comment(comment_body({"a=b"}).first(15)));
    // A vendor length of almost 2^32 with nothing behind it.
    EXPECT_FALSE(parse_vorbis_comment(test::hex("FFFFFFFF")));
    EXPECT_FALSE(parse_vorbis_comment({}));
}

// Files with pictures placed the way each tag family holds them. The plain files are made on
// first use and kept for the rest of the test program.
class MetadataCovers : public ::testing::Test {
protected:
    // Covers are named by track id alone, so a picture from an earlier test could pass for the
    // result of the current one.
    void SetUp() override { fs::remove_all(USER_CACHE_DIR() / "images"); }
    // The generated files are shared by the suite's tests and go with it; made once the test
    // program's own temporary folder is set, not at the program's load.
    static void SetUpTestSuite() { dir = std::make_unique<QTemporaryDir>(); }
    static void TearDownTestSuite() {
        // The remembered paths lie in the folder deleted next. If the suite runs again in the same
        // process, a kept entry would name a file that is gone.
        made.clear();
        dir.reset();
    }

    static inline std::unique_ptr<QTemporaryDir> dir;
    static inline std::map<std::pair<AudioCodec, bool>, QString> made;
    // Returns the same file for the same codec and cover choice, so callers that want to change it
    // must go through copy_of.
    static QString plain(AudioCodec codec, bool with_cover = false) {
        auto it = made.find({codec, with_cover});
        if (it == made.end()) {
            AudioParams s;
            s.seconds = 0.3;
            s.codec = codec;
            if (with_cover) s.cover = ImageSpec{ImageFormat::JPEG};
            it = made.emplace(std::make_pair(codec, with_cover), generate_audio(dir->path(), s)).first;
        }
        return it->second;
    }

    static QString copy_of(const QString& path, const QString& name) {
        const QString out = dir->filePath(name);
        // QFile::copy does not overwrite, so a file left under this name has to go first.
        QFile::remove(out);
        QFile::copy(path, out);
        return out;
    }

    static QString mp3_with(const QString& name,
                            const QList<std::pair<QByteArray, QString>>& pictures) {
        const QString path = copy_of(plain(AudioCodec::MP3), name);
        TagLib::MPEG::File f(QFile::encodeName(path).constData());
        // Passing true creates the tag if the generated file has none.
        TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
        // The first picture is marked as the back cover and the following ones as the front cover.
        // An extractor that preferred front covers would thus pick a different picture from one
        // that takes the first.
        int type = TagLib::ID3v2::AttachedPictureFrame::BackCover;
        for (const auto& [data, mime] : pictures) {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
            frame->setPicture(bv(data));
            frame->setMimeType(mime.toStdString());
            frame->setType(TagLib::ID3v2::AttachedPictureFrame::Type(type));
            frame->setDescription(TagLib::String(std::to_string(type)));
            type = TagLib::ID3v2::AttachedPictureFrame::FrontCover;
            // The tag takes ownership of the frame, so it must not be deleted here.
            tag->addFrame(frame);
        }
        f.save(TagLib::MPEG::File::ID3v2);
        return path;
    }

    // Writes the images as one cover list in the given order. Their format is marked as unknown,
    // which leaves the extractor nothing but the bytes to tell the kind by.
    static QString m4a_with(const QString& name, const QList<QByteArray>& images) {
        const QString path = copy_of(plain(AudioCodec::AAC), name);
        TagLib::MP4::File f(QFile::encodeName(path).constData());
        TagLib::MP4::CoverArtList list;
        for (const QByteArray& img : images)
            list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, bv(img)));
        f.tag()->setItem("covr", TagLib::MP4::Item(list));
        f.save();
        return path;
    }

    // File is a TagLib Ogg type whose tag is a Vorbis comment.
    template <typename File>
    static QString with_comments(const QString& source, const QString& name,
                                 const QList<std::pair<QByteArray, QByteArray>>& fields) {
        const QString path = copy_of(source, name);
        File f(QFile::encodeName(path).constData());
        // The last argument of addField turns replacing off. Without that, a second field with the
        // same key would drop the first, and the tests need several values per key in order.
        for (const auto& [k, v] : fields)
            f.tag()->addField(TagLib::String(k.toStdString()), TagLib::String(v.toStdString()), false);
        f.save();
        return path;
    }

    // Gives the path of the stored cover, or an empty string when there is none. The default id of
    // 42 is the one in the track_42 names expected below.
    QString cover(const QString& path, std::int64_t id = 42) const {
        return TamselExtractor(true)._try_extract_embedded_cover(id, path);
    }

};

TEST_F(MetadataCovers, AttachedPictureIsWrittenAsTrackIdInTheCoverCache) {
    const QString first = cover(plain(AudioCodec::MP3, true));
    EXPECT_EQ(first, QDir::cleanPath(covers_dir() + "/track_42.jpg"));
    EXPECT_TRUE(QFileInfo(first).isAbsolute());
    // The bytes FF D8 FF that open a JPEG, so the picture was stored and not merely named .jpg.
    EXPECT_EQ(read_all(first).left(3), test::hex("FFD8FF"));
    EXPECT_EQ(cover(plain(AudioCodec::MP3, true)), first);  // read again: the same file, rewritten

    // The picture changes to a PNG: a second file, the first one stays.
    const QString png = mp3_with("png.mp3", {{PNG_BYTES, "image/png"}});
    // The same track id as before: the extension is part of the file name, so the PNG does not
    // replace the JPEG.
    const QString second = cover(png);
    EXPECT_EQ(QFileInfo(second).fileName(), "track_42.png");
    EXPECT_EQ(read_all(second), PNG_BYTES);
    EXPECT_TRUE(QFile::exists(first));
}

TEST_F(MetadataCovers, OnlyTheFirstAttachedPictureCounts) {
    // The JPEG is the back cover and still wins over the front cover after it, because it comes
    // first.
    EXPECT_EQ(read_all(cover(mp3_with("two.mp3", {{JPEG_BYTES, "image/jpeg"}, {PNG_BYTES, "image/png"}}), 1)),
              JPEG_BYTES);
    // The declared type names the file here, although the bytes are a PNG.
    EXPECT_EQ(QFileInfo(cover(mp3_with("jpg.mp3", {{PNG_BYTES, "image/jpg"}}), 2)).fileName(),
              "track_2.jpg");
    // An empty first picture ends the search; the usable PNG behind it is not tried. MP4 cover
    // lists behave differently, as the next test shows.
    EXPECT_EQ(cover(mp3_with("empty_first.mp3", {{{}, "image/png"}, {PNG_BYTES, "image/png"}}), 3),
              QString());
    EXPECT_EQ(cover(plain(AudioCodec::MP3), 4), QString());
}

TEST_F(MetadataCovers, Mp4CoverAtomsPassOverAnEmptyImage) {
    EXPECT_EQ(read_all(cover(m4a_with("two.m4b", {GIF_BYTES, PNG_BYTES}), 5)), GIF_BYTES);
    const QString second = cover(m4a_with("empty_first.m4b", {QByteArray(), PNG_BYTES}), 6);
    EXPECT_EQ(QFileInfo(second).fileName(), "track_6.png");  // no type: the bytes decide
    EXPECT_EQ(read_all(second), PNG_BYTES);
}

TEST_F(MetadataCovers, FlacFirstBlockOnlyThenItsCommentPictures) {
    const QString path = copy_of(plain(AudioCodec::FLAC), "blocks.flac");
    {
        // The inner block destroys the TagLib file, and so closes it, before the extractor opens
        // the same path.
        TagLib::FLAC::File f(QFile::encodeName(path).constData());
        auto* empty = new TagLib::FLAC::Picture;
        empty->setMimeType("image/png");
        // The file takes ownership of the picture, as it does for the ones added below.
        f.addPicture(empty);
        auto* image = new TagLib::FLAC::Picture;
        image->setMimeType("image/png");
        image->setData(bv(PNG_BYTES));
        f.addPicture(image);
        // Three candidates now exist: an empty block, a PNG block and a GIF in the comment. Their
        // different kinds let the stored extension tell which was used.
        f.xiphComment(true)->addField(
            "METADATA_BLOCK_PICTURE",
            TagLib::String(picture_block("image/gif", GIF_BYTES).toBase64().toStdString()), false);
        f.save();
    }
    const QString got = cover(path, 7);
    // The GIF shows that the second block was passed over: once the first block proves empty, the
    // search goes straight to the comment.
    EXPECT_EQ(QFileInfo(got).fileName(), "track_7.gif");
    EXPECT_EQ(read_all(got), GIF_BYTES);

    // The ordinary case for comparison: a first block that holds data is used directly.
    const QString single = copy_of(plain(AudioCodec::FLAC), "single.flac");
    {
        TagLib::FLAC::File f(QFile::encodeName(single).constData());
        auto* image = new TagLib::FLAC::Picture;
        image->setMimeType("image/jpeg");
        image->setData(bv(JPEG_BYTES));
        f.addPicture(image);
        f.save();
    }
    EXPECT_EQ(read_all(cover(single, 8)), JPEG_BYTES);
}

TEST_F(MetadataCovers, FaultyCommentPicturesAreSkippedForTheNextOne) {
    // The first value declares more picture bytes than it holds; a near-2^32 type length and
    // base64 garbage follow; the last one is intact.
    QByteArray wrapping;
    put_be32(wrapping, 3);
    put_be32(wrapping, 0xFFFFFFFFu);
    // With these the block has 48 bytes, enough for the fixed fields, so it is the stated type
    // length that has to be caught and not a short block.
    wrapping += QByteArray(40, 'A');
    // The third value keeps 9 base64 characters once the strangers are skipped, which is no
    // complete group of four, so decoding refuses it. The GIF kind marks the one intact value.
    const QString opus = with_comments<TagLib::Ogg::Opus::File>(
        plain(AudioCodec::OPUS), "pictures.opus",
        {{"METADATA_BLOCK_PICTURE", picture_block("image/png", PNG_BYTES, 5000).toBase64()},
         {"METADATA_BLOCK_PICTURE", wrapping.toBase64()},
         {"METADATA_BLOCK_PICTURE", "%%%not base64"},
         {"METADATA_BLOCK_PICTURE", picture_block("image/gif", GIF_BYTES).toBase64()}});
    const QString got = cover(opus, 9);
    EXPECT_EQ(QFileInfo(got).fileName(), "track_9.gif");
    EXPECT_EQ(read_all(got), GIF_BYTES);
}

TEST_F(MetadataCovers, LegacyCoversPairWithTheirTypesByPosition) {
    // The single type belongs to position 0, whose picture is unusable. It must not move on to the
    // PNG at position 1, which would then be stored as .gif.
    const QString ogg = with_comments<TagLib::Ogg::Vorbis::File>(
        plain(AudioCodec::VORBIS), "legacy.ogg",
        {{"COVERART", "not base64!"}, {"COVERART", PNG_BYTES.toBase64()},
         {"COVERARTMIME", "image/gif"}});
    // The first value decodes to no picture; the second has no type at its position.
    const QString got = cover(ogg, 10);
    EXPECT_EQ(QFileInfo(got).fileName(), "track_10.png");
    EXPECT_EQ(read_all(got), PNG_BYTES);

    // Picture and type share position 0 here, so the declared type names the file even though the
    // bytes are a PNG.
    const QString typed = with_comments<TagLib::Ogg::Vorbis::File>(
        plain(AudioCodec::VORBIS), "typed.ogg", {{"COVERART", PNG_BYTES.toBase64()}, {"COVERARTMIME", "image/webp"}});
    EXPECT_EQ(QFileInfo(cover(typed, 11)).fileName(), "track_11.webp");
}

TEST_F(MetadataCovers, NothingToReadGivesNothingAndWritesNothing) {
    QFile text(dir->filePath("text.mp3"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("just some words\n");
    text.close();
    // Opening a named pipe for reading normally blocks until someone writes to it. Nobody does
    // here, so an extractor that simply opened the path would hang the test.
    const QString fifo = dir->filePath("fifo.mp3");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Besides files without a cover, the list holds a file that is no audio, a missing one, the
    // pipe, a folder and an empty path.
    for (const QString& p : {plain(AudioCodec::FLAC), plain(AudioCodec::OPUS), text.fileName(), dir->filePath("missing.mp3"),
                             fifo, dir->path(), QString()})
        EXPECT_EQ(cover(p), QString()) << p.toStdString();
    // track_42 is the name the default id of cover() would have produced. SetUp removed earlier
    // images, so the file could only come from this test.
    EXPECT_FALSE(fs::exists(USER_CACHE_DIR() / "images" / "covers" / "track_42.jpg"));
}

TEST_F(MetadataCovers, AnUnwritableCacheGivesNoCoverAndNoErrorButALogLine) {
    // The cache folder itself must exist, or the blocking file below could not be created in it.
    fs::create_directories(USER_CACHE_DIR());
    {
        QFile blocker(QString::fromStdString((USER_CACHE_DIR() / "images").string()));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
    }
    EXPECT_EQ(TamselExtractor::_cover_cache_dir(), QString());
    EXPECT_EQ(cover(plain(AudioCodec::MP3, true)), QString());
    auto log = std::make_shared<test::RecordingLogger>();
    const MetadataEntry e = TamselExtractor(true, log).extract(42, plain(AudioCodec::MP3, true));
    EXPECT_EQ(e.cover_ref, QString());
    EXPECT_GT(e.dur_ms, 0);  // the rest of the entry is read all the same
    // A picture that is there but cannot be kept is no file without a cover: it is told.
    const auto lines = log->matching(LogLevel::Warning, "[metadata] ");
    // Exactly one line is expected for the one failed write, and the next check reads it by index.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[metadata] the cover of track 42 could not be written: no folder for covers at " +
                            (USER_CACHE_DIR() / "images" / "covers").string());
    fs::remove(USER_CACHE_DIR() / "images");
}

TEST_F(MetadataCovers, AFailedRewriteKeepsThePictureAnEarlierReferenceNames) {
    const QString gif_mp3 = mp3_with("gif.mp3", {{GIF_BYTES, "image/gif"}});
    const QString first = cover(gif_mp3, 12);
    ASSERT_EQ(read_all(first), GIF_BYTES);

    // A new, larger picture of the same kind, written while files may not grow past a few
    // bytes (as on a full disk): the write fails half-way.
    const QByteArray big = GIF_BYTES + QByteArray(200000, 'g');
    // Made before the limit is set, because saving this track of more than 200000 bytes would run
    // into it too.
    const QString big_mp3 = mp3_with("big.mp3", {{big, "image/gif"}});
    QString second;
    auto log = std::make_shared<test::RecordingLogger>();
    {
        // The limit is in force until the end of this block, so just the extraction runs under it.
        // The picture has 200014 bytes, far beyond the 4096 allowed.
        const test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        second = TamselExtractor(true, log)._try_extract_embedded_cover(12, big_mp3);
    }

    EXPECT_EQ(second, QString());
    // Old and new picture share the name track_12.gif, so writing straight into that file would
    // already have destroyed the old content when the write failed.
    EXPECT_EQ(read_all(first), GIF_BYTES);
    // The single entry also shows that no partly written file was left in the folder.
    EXPECT_EQ(QDir(covers_dir()).entryList(QDir::Files), QStringList{"track_12.gif"});
    // The listener sees the old picture or none; the log says why the new one is missing.
    const auto lines = log->matching(LogLevel::Warning, "[metadata] the cover of track 12 could not be written: ");
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace vantoli
