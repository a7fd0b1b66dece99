// The exact text of the frames and of the state read, byte for byte: pages and scripts read it,
// so a faster serialiser must write what the plain JSON dump wrote (member order, UTF-8 left as
// it is, only what JSON needs escaped, broken text replaced, non-finite numbers as null).

#include <gtest/gtest.h>

#include <cmath>

#include "support/web_server_fixture.h"
#include "vantoli/domain/media_technical_info.h"
#include "vantoli/services/playlist/playlists_service.h"

namespace vantoli {
namespace {

using test::WsClient;

// The wire text of the last frame of one type.
std::string last_text(const WsClient& page, const std::string& typ) {
    const std::string head = "{\"type\":\"" + typ + "\"";
    std::string found;
    for (const QString& t : page.texts) {
        const QByteArray u = t.toUtf8();
        if (u.startsWith(QByteArray::fromStdString(head))) found = u.toStdString();
    }
    return found;
}

class WebFrameText : public test::WebServerTest {};

TEST_F(WebFrameText, FramesAndStateReadKeepTheirExactText) {
    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));

    TrackListItem a;
    a.track_id = 5;
    a.path = "/books/<b onclick=\"x\">Tale</b>\\01.mp3";
    a.title = QString::fromUtf8("Глава 1 — начало 😀");
    // A lone surrogate has no UTF-8 form: Qt writes "?" for it, the rest is kept.
    a.artist = QString("ab") + QChar(0xD800) + QString("cd");
    a.album = QString("tab\there\x01 line\nend\x7f");
    a.dur_ms = 20000;
    a.sample_rate = 44100;
    a.bitrate = 128;
    a.channels = 2;
    a.file_size = 320000;
    a.ext = "MP3";
    TrackListItem b;
    b.track_id = 9;
    b.path = "/b.ogg";
    const QVariant first = QVariant::fromValue(QList<TrackListItem>{a, b});
    const QVariant second = QVariant::fromValue(QList<TrackListItem>{});
    post_event(PLE_SNAPSHOT,
               QVariantList{qlonglong(7), qlonglong(0), qlonglong(0),
                            QVariantList{QVariant(QVariantList{qlonglong(0), "Default", first}),
                                         QVariant(QVariantList{qlonglong(7), QString::fromUtf8("Книги \"2\""), second})}});
    QVariantMap mark;
    mark["name"] = QByteArray("bad \xff\xfe utf8 \xe2\x82");
    mark["pos"] = std::nan("");
    mark["inf"] = HUGE_VAL;
    post_event(BME_STATE_CHANGED,
               QVariantList{QVariantMap{{"version", 2}, {"next_id", 3}, {"bookmarks", QVariantList{mark}},
                                        {"last_playing_bookmark", QVariant()}},
                            QVariant()});
    post_event(TRE_PROGRESS, QVariantList{0.1, qlonglong(20000), 2, QVariantList{}, QVariantList{},
                                          QVariantList{}, QVariantList{}, qlonglong(7)});
    ASSERT_TRUE(page.wait_frames("transport_progress", 1));
    ASSERT_TRUE(page.wait_frames("bookmarks_state", 2));
    ASSERT_TRUE(page.wait_for([&] {
        return last_text(page, "playlists_snapshot").find("Default") != std::string::npos;
    }));

    const std::string info_a = format_media_technical_info(a.path, "MP3", 44100, 128, 2, 320000, 20000).toStdString();
    const std::string info_b = format_media_technical_info(b.path, "", 0, 0, 0, 0, 0).toStdString();
    // The technical line holds only plain characters, so it stands in the text as it is.
    ASSERT_EQ(info_a.find_first_of("\"\\"), std::string::npos);
    const std::string playlists =
        "{\"active_id\":7,\"playlists\":[{\"id\":0,\"name\":\"Default\",\"tracks\":["
        "{\"id\":5,\"path\":\"/books/<b onclick=\\\"x\\\">Tale</b>\\\\01.mp3\","
        "\"title\":\"Глава 1 — начало 😀\",\"artist\":\"ab?cd\","
        "\"album\":\"tab\\there\\u0001 line\\nend\x7f\",\"dur_ms\":20000,\"sample_rate\":44100,\"bitrate\":128,"
        "\"channels\":2,\"file_size\":320000,\"ext\":\"MP3\",\"technical_info\":\"" + info_a + "\"},"
        "{\"id\":9,\"path\":\"/b.ogg\",\"title\":\"\",\"artist\":\"\",\"album\":\"\",\"dur_ms\":0,\"sample_rate\":0,"
        "\"bitrate\":0,\"channels\":0,\"file_size\":0,\"ext\":\"\",\"technical_info\":\"" + info_b + "\"}]},"
        "{\"id\":7,\"name\":\"Книги \\\"2\\\"\",\"tracks\":[]}]}";
    EXPECT_EQ(last_text(page, "playlists_snapshot"), "{\"type\":\"playlists_snapshot\",\"data\":" + playlists + "}");
    const std::string bookmarks =
        "{\"version\":2,\"next_id\":3,\"bookmarks\":[{\"inf\":null,\"name\":\"bad \xef\xbf\xbd\xef\xbf\xbd utf8 "
        "\xef\xbf\xbd\",\"pos\":null}],\"last_playing_bookmark\":null}";
    EXPECT_EQ(last_text(page, "bookmarks_state"), "{\"type\":\"bookmarks_state\",\"data\":" + bookmarks + "}");
    EXPECT_EQ(last_text(page, "transport_progress"),
              "{\"type\":\"transport_progress\",\"data\":{\"pos_norm\":0.1,\"duration_ms\":20000}}");

    const test::HttpResult state = http("GET", "/api/v1/state");
    ASSERT_EQ(state.status, 200);
    const std::string body = state.body.toStdString();
    EXPECT_EQ(body.substr(0, 14 + playlists.size()), "{\"playlists\":" + playlists + ",");
    EXPECT_NE(body.find("\"bookmarks\":" + bookmarks + ","), std::string::npos);
}

}  // namespace
}  // namespace vantoli
