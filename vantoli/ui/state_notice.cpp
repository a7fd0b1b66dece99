#include "vantoli/ui/state_notice.h"

#include <QCoreApplication>

#include "vantoli/core/bus_api.h"

namespace vantoli {

namespace {

QString notice_tr(const char* text) { return QCoreApplication::translate("StateNotice", text); }

}  // namespace

QString state_notice_title() { return notice_tr("Saved state"); }

QString state_notice_ok() { return notice_tr("OK"); }

QString state_notice_text(std::int64_t key, const QString& path) {
    switch (key) {
        case SET_ASIDE_STATE_FILE:
            return notice_tr("The saved playlists, bookmarks and settings could not be read. The damaged file was "
                             "moved to %1, and the player starts afresh.")
                .arg(path);
        case STORE_KEY_BOOKMARKS:
            return notice_tr("The saved bookmarks could not be read. A copy of them was kept in %1; the bookmarks "
                             "and the place you stop at are saved as usual from now on.")
                .arg(path);
        case STORE_KEY_PLAYLISTS:
            return notice_tr("The saved playlists could not be read. A copy of them was kept in %1; the playlists "
                             "are saved as usual from now on.")
                .arg(path);
        default:
            return notice_tr("Part of the saved state could not be read. A copy of it was kept in %1.").arg(path);
    }
}

}  // namespace vantoli
