#pragma once

// The playlists gateway's workflows over a real bus with a scripted scanner: the gateway's
// fixture with a table of what the scanner reads per path, and helpers to read a workflow's events.

#include <QFileInfo>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "services/playlist/playlists_gateway_fixture.h"

namespace vantoli {

struct PlaylistsWorkflows : PlaylistsGateway {
    static ImportItem item(const QString& path, const QString& title = {}) {
        ImportItem i;
        i.path = path;
        i.title = title;
        return i;
    }
    static ListMetaItem meta(std::int64_t id, std::int64_t ver, const QString& title, const QString& artist = {}) {
        ListMetaItem m;
        m.track_id = id;
        m.ver = ver;
        m.title = title;
        m.artist = artist;
        return m;
    }
    static SortKeysItem keys(std::int64_t id, const QByteArray& trackno, const QByteArray& artist_title, const QByteArray& title,
                      std::int64_t ver) {
        SortKeysItem k;
        k.track_id = id;
        k.sk_trackno = trackno;
        k.sk_artist_title = artist_title;
        k.sk_title = title;
        k.ver = ver;
        return k;
    }

    struct Tags {
        QString title;
        QString artist;
        QString album;
        int track_no = 0;
    };

    // What the scripted scanner reads for a path: the table's tags, else a title from the file
    // name and a track number from its digits; nothing for a path in `fail`.
    struct TagTable {
        std::map<QString, Tags> tags;
        std::set<QString> fail;
        std::mutex m;

        ScriptedScanner::Reader reader() {
            return [this](std::int64_t, const QString& path) -> std::optional<ScriptedScanner::Read> {
                Tags t;
                {
                    std::lock_guard g(m);
                    if (fail.count(path)) return std::nullopt;
                    if (auto it = tags.find(path); it != tags.end()) t = it->second;
                }
                if (t.title.isEmpty()) t.title = QFileInfo(path).completeBaseName();
                if (t.track_no == 0) {
                    QString digits;
                    for (QChar c : QFileInfo(path).completeBaseName())
                        if (c.isDigit()) digits += c;
                    t.track_no = digits.toInt();
                }
                ScriptedScanner::Read r;
                r.list.title = t.title;
                r.list.artist = t.artist;
                r.list.album = t.album;
                r.list.dur_ms = 1000;
                r.list.file_size = 10;
                const QByteArray sep(1, '\0');
                r.keys.sk_trackno = t.album.toUtf8() + sep + QByteArray::number(t.track_no).rightJustified(6, '0');
                r.keys.sk_artist_title = t.artist.toUtf8() + sep + t.title.toUtf8();
                r.keys.sk_title = t.title.toUtf8() + sep;
                return r;
            };
        }
        void set_fail(const QString& path, bool on) {
            std::lock_guard g(m);
            if (on)
                fail.insert(path);
            else
                fail.erase(path);
        }
    };

    TagTable table;

    void scanning() { scanner->set_reader(table.reader()); }
    // Waits until the scanner has read everything and its results have been merged.
    void scanned() {
        ASSERT_TRUE(scanner->wait_idle());
        // The pump's own flush may still be on its way; this one takes whatever it would have.
        post(PL_INTERNAL_META_FLUSH, QVariant(), 0, 0, T_PLAYLISTS_SERVICE);
        settle();
    }

    // The progress and track events of one add, as (kind, done, total) or ("added", count, 0),
    // up to its first "scan" event: the flushes that follow report scan progress under the same
    // number whenever the pump's messages arrive.
    struct Ev {
        QString kind;
        std::int64_t a;
        std::int64_t b;
        bool operator==(const Ev&) const = default;
    };
    std::vector<Ev> workflow(std::int64_t pid, std::int64_t corr, std::size_t from = 0) const {
        std::vector<Ev> r;
        for (const auto& m : out(from)) {
            const QVariantList p = m->payload.toList();
            if (m->opcode == PLE_PROGRESS && p.at(1).toLongLong() == corr && p.at(0).toLongLong() == pid) {
                r.push_back({p.at(2).toString(), p.at(3).toLongLong(), p.at(4).toLongLong()});
                if (r.back().kind == "scan") break;
            }
            else if (m->opcode == PLE_TRACKS_ADDED && p.at(0).toLongLong() == pid)
                r.push_back({"added", p.at(1).toList().size(), 0});
        }
        return r;
    }
    std::int64_t index_of(const std::function<bool(const BusMessage&)>& pred, std::size_t from = 0) const {
        const auto all = out();
        for (std::size_t i = from; i < all.size(); ++i)
            if (pred(*all[i])) return static_cast<std::int64_t>(i);
        return -1;
    }
};

}  // namespace vantoli
