/*
 * Runs the metadata extractors against real inputs: generated audio, hand-made headers, special
 * files and a local HTTP server. For local paths the expected texts come from the tags and the
 * stream facts from the tag reader, or from FFmpeg where that reader does not know the format. For
 * addresses a one-byte request comes first, and its answer either suffices or is followed by an
 * FFmpeg probe. The fixture shares one directory and its generated files between tests, so a test
 * that edits a file must work on a copy. The archive test also changes static extractor state and
 * has to reset it.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

#include "support/audio_gen.h"
#include "support/metadata_printers.h"
#include "support/test_http_server.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {
namespace {

// Generated files, made on first use and kept for the rest of the test program.
class MetadataExtract : public ::testing::Test {
protected:
    // A function-local static is built on the first call and destroyed at program exit, which also
    // removes the directory and the files in it.
    static QTemporaryDir& dir() {
        static QTemporaryDir d;
        return d;
    }
    // One file is generated per codec and then reused. The returned reference stays valid when
    // other codecs are added later, because std::map does not move its elements on insertion.
    static const QString& tagged(AudioCodec c) {
        static std::map<AudioCodec, QString> made;
        auto it = made.find(c);
        if (it == made.end()) {
            AudioParams s;
            s.codec = c;
            s.seconds = 2.0;
            // Opus streams decode at 48 kHz, so asking for 44100 would not match what a reader
            // reports.
            s.sample_rate = c == AudioCodec::OPUS ? 48000 : 44100;
            s.tags.title = "Chapter One";
            s.tags.artist = "Ann Author";
            s.tags.album = "The Book";
            s.tags.track = 3;
            s.tags.track_total = 12;
            s.tags.disc = 1;
            s.cover = ImageSpec{};
            it = made.emplace(c, generate_audio(dir().path(), s)).first;
        }
        return it->second;
    }
    static const QString& book_m4b() {
        static const QString path = [] {
            AudioParams m4b;
            m4b.codec = AudioCodec::AAC;
            m4b.seconds = 1.0;
            m4b.tags.track = 5;
            // The name overrides nothing in the audio itself: it is there so that the extension
            // comes out as M4B for AAC content.
            m4b.file_name = "book.m4b";
            return generate_audio(dir().path(), m4b);
        }();
        return path;
    }
    // The local QFile closes as the function returns, so the caller gets a path whose bytes are
    // already flushed.
    static QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir().filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(bytes);
        return path;
    }
};

TEST_F(MetadataExtract, LocalFilesGiveTagsAndStreamFacts) {
    TamselExtractor x;
    for (AudioCodec codec : {AudioCodec::MP3, AudioCodec::AAC, AudioCodec::VORBIS, AudioCodec::OPUS,
                             AudioCodec::FLAC}) {
        const QString& path = tagged(codec);
        const MetadataEntry e = x.extract(11, path);
        const std::string what = path.toStdString();
        EXPECT_EQ(e.track_id, 11);
        EXPECT_EQ(e.title, "Chapter One") << what;
        EXPECT_EQ(e.artist, "Ann Author") << what;
        EXPECT_EQ(e.album, "The Book") << what;
        EXPECT_EQ(e.track_no, 3) << what;
        EXPECT_EQ(e.disc_no, 1) << what;
        // Lossy encoders work in whole frames and add padding, so the duration can differ from
        // 2000 ms. An MP3 frame of 1152 samples at 44100 Hz is already about 26 ms.
        EXPECT_NEAR(double(e.dur_ms), 2000.0, 120.0) << what;
        EXPECT_EQ(e.sample_rate, codec == AudioCodec::OPUS ? 48000 : 44100) << what;
        EXPECT_EQ(e.channels, 2) << what;
        EXPECT_GT(e.bitrate, 0) << what;
        EXPECT_EQ(e.ext, audio_extension(codec).toUpper()) << what;
        EXPECT_EQ(e.file_size, QFileInfo(path).size()) << what;
        // Bulk scans never read covers, though every one of these files has one.
        EXPECT_EQ(e.cover_ref, QString()) << what;
        // Extraction leaves the version and the sort keys at their initial values.
        EXPECT_EQ(e.ver, 0);
        EXPECT_TRUE(e.sk_trackno.isEmpty());
    }
}

TEST_F(MetadataExtract, TagTextsAreTakenAsTheyStand) {
    const QString path = dir().filePath("texts.flac");
    // QFile::copy refuses to overwrite, so an old copy has to go first. The edits below need a
    // copy because other tests read the shared FLAC file.
    QFile::remove(path);
    QFile::copy(tagged(AudioCodec::FLAC), path);
    {
        // The block closes the TagLib file after saving, before the extractor opens the same path.
        TagLib::FLAC::File f(QFile::encodeName(path).constData());
        TagLib::Ogg::XiphComment* c = f.xiphComment(true);
        // The last argument replaces existing values when true and appends when false. The title
        // therefore ends up with two values, and the first is expected back with its blanks
        // intact.
        c->addField("TITLE", "  Spaced  ", true);
        c->addField("TITLE", "Second", false);
        // Neither text has an integer before a slash, so both numbers are expected to be 0.
        c->addField("TRACKNUMBER", "A1", true);
        c->addField("DISCNUMBER", "/2", true);
        c->removeFields("ARTIST");
        f.save();
    }
    const MetadataEntry e = TamselExtractor().extract(1, path);
    EXPECT_EQ(e.title, "  Spaced  ");
    EXPECT_EQ(e.artist, "");
    EXPECT_EQ(e.track_no, 0);
    EXPECT_EQ(e.disc_no, 0);

    const MetadataEntry m4b = TamselExtractor().extract(2, book_m4b());
    EXPECT_EQ(m4b.track_no, 5);  // the number alone when the total is 0
    EXPECT_EQ(m4b.ext, "M4B");
}

TEST_F(MetadataExtract, FilesWithoutTagsOrUnknownToTheReader) {
    AudioParams plain;
    plain.codec = AudioCodec::WAV;
    plain.seconds = 1.5;
    plain.sample_rate = 22050;
    plain.channels = 1;
    const QString untagged_wav = generate_audio(dir().path(), plain);
    const QString adts = dir().filePath("raw.aac");
    // The adts format writes bare AAC frames without an MP4 container around them.
    make_audio(adts.toStdString(), "sine=f=440:d=1:sample_rate=32000", "-c:a aac -f adts");
    TamselExtractor x;
    const MetadataEntry wav = x.extract(1, untagged_wav);
    EXPECT_EQ(wav.title, "");  // no file name stands in
    // PCM has no encoder padding, so the tolerance can be far tighter than for the lossy codecs.
    EXPECT_NEAR(double(wav.dur_ms), 1500.0, 5.0);
    EXPECT_EQ(wav.sample_rate, 22050);
    EXPECT_EQ(wav.channels, 1);
    // With 16-bit samples the exact rate is 22050 * 16 * 1 = 352800 bit/s. Rounded to 353 kbit/s
    // and multiplied back, it gives 353000.
    EXPECT_EQ(wav.bitrate, 353000);  // the reader's kbit/s

    // The reader does not know raw AAC: no texts, no duration, the facts from FFmpeg.
    const MetadataEntry aac = x.extract(2, adts);
    EXPECT_EQ(aac.title, "");
    EXPECT_EQ(aac.dur_ms, 0);
    EXPECT_EQ(aac.sample_rate, 32000);
    EXPECT_EQ(aac.channels, 1);
    EXPECT_GT(aac.bitrate, 0);

    const QString text = write("words.mp3", "these are words, not frames\n");
    // Unreadable, empty, cut-off, missing and blank inputs must all give an entry with empty facts
    // rather than an error. The length 6 keeps the two zero bytes that a C string would lose.
    for (const QString& p : {text, write("empty.mp3", {}), write("truncated.flac", QByteArray("fLaC\0\0", 6)),
                             dir().filePath("missing.ogg"), QString(), QString("   ")}) {
        const MetadataEntry e = x.extract(3, p);
        EXPECT_EQ(e.title, "") << p.toStdString();
        EXPECT_EQ(e.dur_ms, 0) << p.toStdString();
        EXPECT_EQ(e.sample_rate, 0) << p.toStdString();
    }
    // The extension comes from the name alone, so the file need not exist.
    EXPECT_EQ(x.extract(3, dir().filePath("missing.ogg")).ext, "OGG");
}

TEST_F(MetadataExtract, SegmentReferenceReadsTheWholeFile) {
    // The leading space and the "#t=" part must both go before the file can be found. The segment
    // starts at 10 s in a file of 1 s, so a duration near 1000 ms can only be that of the whole
    // file.
    const MetadataEntry e = TamselExtractor().extract(4, " " + book_m4b() + "#t=10.000,20.000");
    EXPECT_NEAR(double(e.dur_ms), 1000.0, 100.0);
    EXPECT_EQ(e.track_no, 5);
    EXPECT_EQ(e.file_size, QFileInfo(book_m4b()).size());
}

TEST_F(MetadataExtract, MonkeysAudioFilesGiveTheirHeaderFacts) {
    // The 76 bytes are a 52-byte descriptor followed by a 24-byte header. No audio follows, so the
    // facts can only come from these fields.
    QByteArray head(76, '\0');
    head.replace(0, 4, "MAC ");
    // The version is stored low byte first, like the other numbers in this header.
    head[4] = char(3990 & 0xFF);
    head[5] = char(3990 >> 8);
    const auto le32 = [&head](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) head[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    // These three give the length: nine full frames of 73728 samples and a last one of 1000 make
    // 664552 samples. At 44100 Hz that is 15069 ms, as expected below.
    le32(56, 73728);
    le32(60, 1000);
    le32(64, 10);
    head[70] = 2;
    le32(72, 44100);
    le32(8, 52);  // descriptor and header sizes of the current layout
    le32(12, 24);
    const QString path = write("x.APE", head);
    const MetadataEntry e = TamselExtractor().extract(5, path);
    EXPECT_EQ(e.sample_rate, 44100);
    EXPECT_EQ(e.channels, 2);
    EXPECT_EQ(e.dur_ms, 15069);
    EXPECT_EQ(e.ext, "APE");
}

TEST_F(MetadataExtract, FifosAndDevicesAreNeverOpened) {
    // Opening either would block a scan worker for ever.
    const QString fifo = dir().filePath("pipe.mp3");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The "#t=" form shows that the file type must be judged on the path without its segment,
    // since the full text names no existing file.
    for (const QString& p : {fifo, QString("/dev/zero"), QString("/dev/zero#t=1.000,2.000")}) {
        // Covers are switched on here so that the cover step is held to the same rule as the tag
        // step.
        const MetadataEntry e = TamselExtractor(true).extract(6, p);
        EXPECT_EQ(e.sample_rate, 0) << p.toStdString();
        EXPECT_EQ(e.cover_ref, QString());
        const MetadataEntry f = FfAVExtractor().extract(6, p);
        EXPECT_EQ(f.sample_rate, 0) << p.toStdString();
    }
}

TEST_F(MetadataExtract, CoversOnlyWhenAsked) {
    // The id passed in becomes part of the cover's file name, hence track_77.png.
    const MetadataEntry e = TamselExtractor(true).extract(77, tagged(AudioCodec::MP3));
    EXPECT_TRUE(e.cover_ref.endsWith("/images/covers/track_77.png")) << e.cover_ref.toStdString();
    EXPECT_EQ(e.title, "Chapter One");
    EXPECT_TRUE(QFile::exists(e.cover_ref));
}

TEST(MetadataExtractAddress, OtherNetworkSchemesAreNotOpened) {
    // The title falls back to the address itself. The extension comes from the path's suffix, as
    // in a.wma, and is "URL" when there is none.
    for (const auto& [url, ext] : std::vector<std::pair<QString, QString>>{
             {"rtsp://127.0.0.1:1/live", "URL"}, {"mms://127.0.0.1:1/a.wma", "WMA"},
             {"icy://127.0.0.1:1/", "URL"}}) {
        const MetadataEntry e = TamselExtractor().extract(1, url);
        EXPECT_EQ(e.title, url);
        EXPECT_EQ(e.ext, ext);
        EXPECT_EQ(e.sample_rate + e.channels + e.bitrate + e.dur_ms + e.file_size, 0);
    }
}

TEST(MetadataExtractAddress, LiveStreamGivesItsHeaderFactsFromOneRequest) {
    TestHttpServer server;
    TestHttpRoute live;
    live.icy_stream = true;
    live.icy_br = 96;
    // The server gives bit rate, sample rate and channels in its answer headers, with 96 kbit/s
    // becoming 96000.
    live.extra_headers = {{"ice-audio-info", "samplerate=32000;channels=1"}};
    server.serve("/radio", live);
    const QString url = QString::fromStdString(server.url("/radio"));
    const MetadataEntry e = TamselExtractor().extract(1, url);
    EXPECT_EQ(e.title, url);
    EXPECT_EQ(e.ext, "URL");
    EXPECT_EQ(e.bitrate, 96000);
    EXPECT_EQ(e.sample_rate, 32000);
    EXPECT_EQ(e.channels, 1);
    // One request means that the headers were enough and no FFmpeg probe followed. A probe would
    // open the stream a second time.
    EXPECT_EQ(server.request_count("/radio"), 1);
    EXPECT_EQ(server.requests("/radio")[0].range, "bytes=0-0");
}

TEST(MetadataExtractAddress, FiniteAndUnknownFilesAreProbedByFFmpeg) {
    QTemporaryDir dir;
    AudioParams s;
    s.codec = AudioCodec::MP3;
    s.seconds = 20.0;
    s.sample_rate = 24000;
    s.channels = 1;
    const QString mp3 = generate_audio(dir.path(), s);
    TestHttpServer server;
    server.serve_file("/book/a.mp3", mp3.toStdString());
    TestHttpRoute no_length;
    no_length.file_path = mp3.toStdString();
    // Without a length the size stays 0, but the audio can still be probed for its sample rate and
    // bit rate.
    no_length.no_length = true;
    server.serve("/stream", no_length);

    const QString finite = QString::fromStdString(server.url("/book/a.mp3"));
    const MetadataEntry f = TamselExtractor().extract(1, finite);
    EXPECT_EQ(f.title, finite);
    EXPECT_EQ(f.ext, "MP3");
    EXPECT_EQ(f.file_size, QFileInfo(mp3).size());
    EXPECT_EQ(f.sample_rate, 24000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_NEAR(double(f.dur_ms), 20000.0, 200.0);
    EXPECT_GT(f.bitrate, 0);
    // Only the first request is compared, because the FFmpeg probe sends its own requests after
    // it.
    EXPECT_EQ(server.requests("/book/a.mp3")[0].range, "bytes=0-0");

    const QString unknown = QString::fromStdString(server.url("/stream"));
    const MetadataEntry u = TamselExtractor().extract(2, unknown);
    EXPECT_EQ(u.ext, "URL");
    EXPECT_EQ(u.file_size, 0);
    EXPECT_EQ(u.sample_rate, 24000);
    EXPECT_GT(u.bitrate, 0);
}

TEST(MetadataExtractAddress, ArchiveLinksOfOneItemCostOneMetadataRequest) {
    QTemporaryDir dir;
    AudioParams s;
    s.codec = AudioCodec::OPUS;
    s.channels = 1;
    const QString opus = generate_audio(dir.path(), s);
    TestHttpServer server;
    // Archive links are sent to the local server from here on. The memos are cleared as well, so
    // that no item remembered earlier can answer in place of this server.
    TamselExtractor::_set_archive_base_for_tests(QString::fromStdString(server.url("")));
    TamselExtractor::_clear_archive_memos_for_tests();
    TestHttpRoute doc;
    doc.body = R"({"files":[
        {"name":"01.ogg","source":"original","title":"Part One","creator":"Ann","length":"61.5",
         "size":"123000","track":"1"},
        {"name":"02.ogg","source":"original","title":"Part Two","channels":"2"}]})";
    server.serve("/metadata/kestrine-book", doc);
    // Only the first file can be downloaded. The second has no route, so its channel count has to
    // come from the metadata document.
    server.serve_file("/download/kestrine-book/01.ogg", opus.toStdString());

    TamselExtractor x;
    const MetadataEntry one = x.extract(1, "https://pubarchive.org/download/kestrine-book/01.ogg");
    const MetadataEntry two = x.extract(2, "https://pubarchive.org/download/kestrine-book/02.ogg");
    EXPECT_EQ(one.title, "Part One");
    EXPECT_EQ(one.artist, "Ann");
    EXPECT_EQ(one.dur_ms, 61500);
    EXPECT_EQ(one.file_size, 123000);
    // The document gives no bit rate, so it is worked out from size and length: 123000 * 8 / 61.5
    // = 16000.
    EXPECT_EQ(one.bitrate, 16000);
    EXPECT_EQ(one.track_no, 1);
    // The document has no sample rate either, so this value comes from probing the served Opus
    // file.
    EXPECT_EQ(one.sample_rate, 48000);
    EXPECT_EQ(one.channels, 1);  // the probe's count comes before the four-channel rule
    EXPECT_EQ(one.ext, "OGG");
    EXPECT_EQ(two.title, "Part Two");
    EXPECT_EQ(two.channels, 2);
    // Both links name the same item, so the second extract must use the remembered document.
    EXPECT_EQ(server.request_count("/metadata/kestrine-book"), 1);

    // An item whose probe finds nothing: the audiobook site's Ogg upload counts four channels.
    TestHttpRoute bare;
    bare.body = R"({"files":[{"name":"a.ogg","source":"original"}]})";
    server.serve("/metadata/kestrine-x", bare);
    EXPECT_EQ(x.extract(3, "https://pubarchive.org/download/kestrine-x/a.ogg").channels, 4);
    // The four-channel rule does not reach the mp3 name, so its count stays 0.
    EXPECT_EQ(x.extract(4, "https://pubarchive.org/download/kestrine-x/a.mp3").channels, 0);
    // The base and the memos belong to the class and not to x, so they would outlive this test and
    // affect later ones.
    TamselExtractor::_set_archive_base_for_tests({});
    TamselExtractor::_clear_archive_memos_for_tests();
}

}  // namespace
}  // namespace vantoli
