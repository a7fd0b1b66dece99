// Stored state that cannot be read only because the machine has no memory for it is no damage. Its
// owner neither hands it back to storage to be set aside nor writes anything over it for the rest
// of the session: it answers each request for its state with none, and never storage itself. A
// real address-space limit makes the one large allocation that reading each blob needs fail.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "support/address_space_limit.h"
#include "support/bus_tap.h"
#include "support/recording_logger.h"
#include "support/scripted_scanner.h"
#include "support/stored_blobs.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/services/book_library/book_library_bus_handler.h"
#include "vantoli/services/book_library/book_library_service.h"
#include "vantoli/services/bookmarks/bookmarks_bus_handler.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {
namespace {

// What the process may still map once the limit holds, and a text far longer than that: reading
// it takes one allocation the limit refuses, while everything else the services do fits.
constexpr std::uint64_t HEADROOM = std::uint64_t{128} << 20;
constexpr qsizetype LONG_TEXT = qsizetype{320} << 20;

// `head`, the long text, then `tail`.
QByteArray around_a_long_text(const QByteArray& head, const QByteArray& tail) {
    QByteArray out;
    out.reserve(head.size() + LONG_TEXT + tail.size());
    out += head;
    out.append(LONG_TEXT, 'a');
    out += tail;
    return out;
}

// A compressed playlists blob of one empty playlist whose name is the long text: small on disk,
// the whole text once inflated.
QByteArray playlists_with_a_long_name() {
    return test::playlists_named_by_a_long_text(static_cast<std::uint64_t>(LONG_TEXT));
}

struct Owner {
    const char* name;
    std::int64_t key, target, import_op, export_op, answer_op;
    std::function<QByteArray()> blob;
    const char* log_prefix;  // the owner's line that says the state is kept as stored
};

const Owner OWNERS[] = {
    {"playlists", STORE_KEY_PLAYLISTS, T_PLAYLISTS_SERVICE, PL_IMPORT_STATE_BYTES, PL_EXPORT_STATE_BYTES,
     PLE_STATE_BYTES, playlists_with_a_long_name, "[PLS-GW] the stored playlists could not be read ("},
    {"bookmarks", STORE_KEY_BOOKMARKS, T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, BM_EXPORT_STATE_BYTES,
     BME_STATE_BYTES,
     [] { return around_a_long_text(R"({"bookmarks":[{"bookmark_id":1,"track_metadata":{"title":")", "\"}}]}"); },
     "[BM-GW] the stored bookmarks could not be read ("},
    {"transport", STORE_KEY_TRANSPORT, T_TRANSPORT, TR_IMPORT_STATE_BYTES, TR_EXPORT_STATE_BYTES, TR_STATE_BYTES,
     [] {
         const QByteArray settings = around_a_long_text(R"({"gain_a": 0.5, "note": ")", "\"}");
         return QByteArray("TRS3") + test::stored_varint(static_cast<std::uint64_t>(settings.size())) + settings +
                test::stored_varint(0);
     },
     "[TRANSPORT] the stored transport state could not be read ("},
    {"waveform", STORE_KEY_WAVEFORM, T_WAVEFORM_SERVICE, WF_IMPORT_STATE_BYTES, WF_EXPORT_STATE_BYTES,
     WFE_STATE_BYTES, [] { return around_a_long_text(R"({"wave_points": 300, "note": ")", "\"}"); },
     "[WAVE-GW] the stored waveform settings could not be read ("},
    {"book library", STORE_KEY_BOOK_LIBRARY, T_BOOK_LIBRARY, BL_IMPORT_STATE_BYTES, BL_EXPORT_STATE_BYTES,
     BLE_STATE_BYTES, [] { return around_a_long_text(R"({"meta": {"etag": ")", "\"}}"); },
     "[BOOKLIB-GW] the stored book library state could not be read ("},
};

// The five owners with their gateways on one bus, as the application builds them.
struct Owners {
    QTemporaryDir dir;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::shared_ptr<MediaCacheService> cache = std::make_shared<MediaCacheService>();
    std::shared_ptr<PlaylistsService> playlists;
    std::shared_ptr<BookmarksService> bookmarks;
    std::shared_ptr<TransportService> transport;
    std::shared_ptr<WaveformService> waveform;
    std::shared_ptr<BookLibraryService> books;
    std::unique_ptr<BookLibraryBusHandler> books_gateway;

    Owners() {
        PlaylistsService::Options pl;
        pl.metadata = std::make_shared<ScriptedScanner>();
        playlists = std::make_shared<PlaylistsService>(bus, logger, pl);
        BookmarksServiceOptions bm;
        bm.logger = logger;
        bookmarks = BookmarksService::create(bus, bm);
        TransportService::Options tr;
        tr.logger = logger;
        tr.media_cache = cache;
        tr.backend_manager = std::make_shared<PlaybackBackendManager>(create_default_playback_backend_registry(),
                                                                      BackendDependencies{cache, logger});
        tr.media_source_tools = std::make_shared<FfavSourceTools>();
        transport = TransportService::create(*bus, tr);
        waveform = WaveformService::create(bus, logger, dir.path() + "/waves");
        BookLibraryServiceOptions bl;
        bl.books_db_file = (dir.path() + "/books_db.json").toStdString();
        bl.book_covers_dir = (dir.path() + "/covers").toStdString();
        bl.book_playlists_dir = (dir.path() + "/book-playlists").toStdString();
        bl.remote_db_url = "https://catalogue.invalid/books_db.json";  // none: nothing is fetched
        bl.logger = logger;
        books = std::make_shared<BookLibraryService>(cache, bl);
        books_gateway = std::make_unique<BookLibraryBusHandler>(bus, books, logger);
    }
    ~Owners() {
        books_gateway->shutdown();
        books_gateway.reset();
        books->stop();
        waveform->bus_handler().shutdown();
        transport->close();
        bookmarks->bus_handler().shutdown();
        playlists->shutdown_gateway();
        bus->shutdown(1.0);
    }

    // Asks `o` for its state as a save round does; the answer, once it has come.
    BusMessagePtr ask_state(const Owner& o, std::int64_t corr) {
        bus->post(BusMessage(o.target, o.export_op, QVariantList{}, corr, T_APP_CONTEXT, 0));
        const auto is_answer = [&](const BusMessage& m) {
            return m.target == T_APP_CONTEXT && m.opcode == o.answer_op && m.corr_id == corr;
        };
        if (!tap.wait_count(is_answer, 1)) return nullptr;
        return tap.matching(is_answer).front();
    }
};

TEST(StoredStateMemory, AStoredBlobThatMemoryCannotHoldIsNeitherSetAsideNorWrittenOver) {
#ifdef VANTOLI_ADDRESS_SPACE_SANITIZED
    GTEST_SKIP() << "a sanitizer maps more than any address-space limit allows";
#endif
    for (const Owner& o : OWNERS) {
        SCOPED_TRACE(o.name);
        Owners owners;
        ASSERT_TRUE(owners.dir.isValid());
        const QByteArray blob = o.blob();
        BusMessagePtr answer;
        {
            test::AddressSpaceLimit limit(HEADROOM);
            ASSERT_TRUE(limit.ok());
            owners.bus->post(BusMessage(o.target, o.import_op, QVariantList{blob}, 11, 0, T_STORAGE));
            // Handled after the import, in order, as a save round after the start would be.
            answer = owners.ask_state(o, 12);
        }
        ASSERT_TRUE(answer) << "no answer to the state request";
        ASSERT_EQ(answer->payload.toList().size(), 2);
        EXPECT_EQ(answer->payload.toList().at(0).toLongLong(), o.key);
        EXPECT_FALSE(answer->payload.toList().at(1).isValid()) << "no state to write over the stored one";

        // Asked as storage once did, it sends storage nothing; asked again, it still has nothing.
        owners.bus->post(BusMessage(o.target, o.export_op, QVariantList{}, 13, 0, 0));
        const BusMessagePtr again = owners.ask_state(o, 14);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->payload.toList().at(1).isValid());
        // Nothing set aside, nothing handed to storage: only the word that the part is kept unread,
        // which storage passes on to the listener.
        const auto to_storage = owners.tap.matching([&](const BusMessage& m) { return m.target == T_STORAGE; });
        ASSERT_EQ(to_storage.size(), 1u);
        EXPECT_EQ(to_storage[0]->opcode, ST_KEY_WITHHELD);
        EXPECT_EQ(wire::KeyWithheld::decode(to_storage[0]->payload).key, o.key);
        const auto said = owners.logger->matching(LogLevel::Error, o.log_prefix);
        ASSERT_EQ(said.size(), 1u) << "logged once";
        EXPECT_NE(said[0].find("kept as stored and not saved this session"), std::string::npos) << said[0];
    }
}

}  // namespace
}  // namespace vantoli
