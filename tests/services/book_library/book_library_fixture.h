#pragma once

// A book library in a temporary folder: its catalogue, metadata, cover and playlist folders,
// a catalogue server on 127.0.0.1, a real media cache, a recording back-off sleeper and a
// recorder of everything the service sends.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_tap.h"
#include "support/test_http_server.h"
#include "support/text_files.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/book_library/book_library_bus_handler.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli::test {

namespace fs = std::filesystem;

struct Sent {
    std::int64_t target = 0;
    std::int64_t opcode = 0;
    QVariant payload;
    std::int64_t corr = 0;
    QVariantList items() const { return payload.toList(); }
};

// Everything a service sends through its publish function, in order.
class PublishRecorder {
public:
    PublishFn fn() const {
        return [s = _state](std::int64_t target, std::int64_t opcode, const QVariant& payload,
                            std::int64_t corr) {
            std::lock_guard g(s->m);
            s->sent.push_back({target, opcode, payload, corr});
            s->cv.notify_all();
        };
    }
    std::vector<Sent> all() const {
        std::lock_guard g(_state->m);
        return _state->sent;
    }
    std::vector<Sent> with_opcode(std::int64_t op) const {
        std::vector<Sent> out;
        for (const Sent& s : all())
            if (s.opcode == op) out.push_back(s);
        return out;
    }
    void clear() {
        std::lock_guard g(_state->m);
        _state->sent.clear();
    }
    bool wait_opcode(std::int64_t op, std::size_t n = 1, double seconds = HANG_GUARD_SEC) const {
        std::unique_lock g(_state->m);
        return _state->cv.wait_for(g, std::chrono::duration<double>(seconds), [&] {
            std::size_t c = 0;
            for (const Sent& s : _state->sent) c += s.opcode == op ? 1 : 0;
            return c >= n;
        });
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Sent> sent;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// Records the back-offs a transfer asks for and returns at once.
class RecordingSleeper {
public:
    BackoffSleeper fn() const {
        return [s = _state](double seconds, const CancelToken&) {
            std::lock_guard g(s->m);
            s->sleeps.push_back(seconds);
        };
    }
    std::vector<double> sleeps() const {
        std::lock_guard g(_state->m);
        return _state->sleeps;
    }
    void clear() {
        std::lock_guard g(_state->m);
        _state->sleeps.clear();
    }

private:
    struct State {
        std::mutex m;
        std::vector<double> sleeps;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

inline QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

inline void expect_sleeps(const std::vector<double>& got, const std::vector<double>& want,
                          const std::string& what = {}) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what;
}

inline QByteArray file_bytes(const fs::path& p) {
    QFile f(qpath(p));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

inline QByteArray sha256(const QByteArray& b) {
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

// The file's inode number, 0 when there is none. The atomic writer puts a new file in place on
// every write, so a changed number shows a write that the coarse modification time may not.
inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every file below `dir`, relative, sorted.
inline std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class BookLibraryTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    fs::path root{tmp.path().toStdString()};
    fs::path db_file{root / "data/app/books_db.json"};
    fs::path covers_dir{root / "cache/books/covers"};
    fs::path playlists_dir{root / "cache/books/playlists"};
    TestHttpServer srv;
    std::shared_ptr<MediaCacheService> cache;
    RecordingSleeper sleeper;
    PublishRecorder sent;
    std::vector<std::shared_ptr<BookLibraryService>> made;

    void SetUp() override {
        set_default_media_cache_dir(root / "cache/media");
        cache = std::make_shared<MediaCacheService>();
    }
    void TearDown() override {
        for (auto& s : made) {
            s->stop();
            EXPECT_TRUE(s->wait_idle(60.0));
        }
        made.clear();
        cache->close();
    }

    BookLibraryServiceOptions options() const {
        BookLibraryServiceOptions o;
        o.books_db_file = db_file;
        o.book_covers_dir = covers_dir;
        o.book_playlists_dir = playlists_dir;
        o.remote_db_url = QString::fromStdString(srv.url("/books_db.json"));
        o.sleeper = sleeper.fn();
        o.startup_refresh_delay_sec = 0.05;
        return o;
    }
    // A service whose catalogue file has been read.
    std::shared_ptr<BookLibraryService> make(BookLibraryServiceOptions o) {
        auto s = make_loading(std::move(o));
        EXPECT_TRUE(s->wait_catalogue_loaded(60.0));
        return s;
    }
    // A service as its construction leaves it, the catalogue file perhaps still being read.
    std::shared_ptr<BookLibraryService> make_loading(BookLibraryServiceOptions o) {
        auto s = std::make_shared<BookLibraryService>(cache, std::move(o));
        made.push_back(s);
        return s;
    }
    std::shared_ptr<BookLibraryService> make() { return make(options()); }
    // A started service that sends through `sent`, once its start-up refresh (of a catalogue the
    // server does not have) is over and forgotten.
    std::shared_ptr<BookLibraryService> make_started() {
        auto o = options();
        o.startup_refresh_delay_sec = 0.0;
        auto s = make(o);
        s->start(sent.fn());
        EXPECT_TRUE(s->wait_idle(30));
        sent.clear();
        srv.reset_counters();
        return s;
    }

    void write_catalogue(const std::string& text) {
        fs::create_directories(db_file.parent_path());
        write_text(db_file, text);
    }
    fs::path meta_file() const {
        fs::path p = db_file;
        p += ".meta.json";
        return p;
    }
    QVariantList books_of(const BookLibraryService& s) const {
        return s.snapshot_state().value("books").toList();
    }
    qlonglong uid_of(const BookLibraryService& s, const QString& id) const {
        for (const QVariant& b : books_of(s))
            if (b.toMap().value("id").toString() == id) return b.toMap().value("uid").toLongLong();
        return -1;
    }
};

// A stand-in for the playlists service on the bus: it answers the three hand-over messages the
// way the real one does, and reads each playlist file at the moment it is handed over.
class ScriptedPlaylists {
public:
    struct Handed {
        std::int64_t opcode = 0;
        QVariantList payload;
        std::string file_text;  // the playlist file as it was when the message arrived
    };

    explicit ScriptedPlaylists(EventBus& bus) : _bus(bus) {
        _id = bus.subscribe(T_PLAYLISTS_SERVICE, [this](const BusMessagePtr& m) { on_msg(*m); });
    }
    ~ScriptedPlaylists() { _bus.unsubscribe_and_wait(T_PLAYLISTS_SERVICE, _id); }
    std::vector<Handed> handed() const {
        std::lock_guard g(_m);
        return _handed;
    }

private:
    void on_msg(const BusMessage& m) {
        const QVariantList p = m.payload.toList();
        const std::int64_t answer = m.reply_to ? m.reply_to : T_UI;
        Handed h{m.opcode, p, {}};
        if (m.opcode == PL_IMPORT_PLAYLIST_FILE) {
            h.file_text = read_text(p.value(1).toString().toStdString());
            const qlonglong pid = ++_next_pid;
            _bus.post(BusMessage(answer, PLE_PLAYLIST_ADDED, QVariantList{pid, p.value(0)}, m.corr_id, 0,
                                 T_PLAYLISTS_SERVICE));
            _bus.post(BusMessage(answer, PLE_PLAYLIST_ACTIVE_CHANGED, QVariantList{pid}, m.corr_id, 0,
                                 T_PLAYLISTS_SERVICE));
        } else if (m.opcode == PL_ADD_TRACKS) {
            h.file_text = read_text(p.value(1).toList().value(0).toString().toStdString());
        } else if (m.opcode == PL_GET_SNAPSHOT) {
            _bus.post(BusMessage(answer, PLE_SNAPSHOT, QVariantList{0, 0, 0, QVariantList{}}, m.corr_id, 0,
                                 T_PLAYLISTS_SERVICE));
        } else {
            return;
        }
        std::lock_guard g(_m);
        _handed.push_back(std::move(h));
    }

    EventBus& _bus;
    EventBus::HandlerId _id = 0;
    mutable std::mutex _m;
    std::vector<Handed> _handed;
    qlonglong _next_pid = 0;
};

// The service behind its gateway on a real bus, with a tap on everything and a playlists peer.
class BookLibraryBusTest : public BookLibraryTest {
protected:
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    BusTap tap{*bus};
    ScriptedPlaylists playlists{*bus};
    std::shared_ptr<BookLibraryService> svc;
    std::unique_ptr<BookLibraryBusHandler> gateway;

    void TearDown() override {
        if (gateway) {
            gateway->shutdown();
            EXPECT_TRUE(gateway->wait_idle(30));
        }
        BookLibraryTest::TearDown();
        bus->shutdown(1.0);
    }
    // Builds service and gateway; the start-up refresh finds no catalogue and is forgotten.
    void start(BookLibraryServiceOptions o) {
        o.startup_refresh_delay_sec = 0.0;
        svc = make(std::move(o));
        gateway = std::make_unique<BookLibraryBusHandler>(bus, svc);
        EXPECT_TRUE(svc->wait_idle(30));
        EXPECT_TRUE(settle());
        srv.reset_counters();
    }
    void start() { start(options()); }
    std::size_t mark() const { return tap.all().size(); }
    // Every message posted so far has been delivered, and so have the answers that handling
    // them posted on the bus thread.
    bool settle() { return tap.settle() && tap.settle(); }
    // Messages from the book library since `from`, optionally of one opcode.
    std::vector<BusMessagePtr> from_library(std::size_t from, std::int64_t opcode = -1) const {
        const auto all = tap.all();
        std::vector<BusMessagePtr> out;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]->sender == T_BOOK_LIBRARY && (opcode < 0 || all[i]->opcode == opcode))
                out.push_back(all[i]);
        return out;
    }
    void ask(std::int64_t opcode, QVariant payload, std::int64_t corr = 0, std::int64_t reply_to = T_UI) {
        bus->post(BusMessage(T_BOOK_LIBRARY, opcode, std::move(payload), corr, reply_to, T_UI));
    }
    bool wait_library(std::int64_t opcode, std::size_t n = 1, double seconds = HANG_GUARD_SEC) {
        return tap.wait_count(
            [opcode](const BusMessage& m) { return m.sender == T_BOOK_LIBRARY && m.opcode == opcode; }, n,
            seconds);
    }
};

// The payload of a bus message as a list.
inline QVariantList items(const BusMessagePtr& m) { return m->payload.toList(); }

}  // namespace vantoli::test
