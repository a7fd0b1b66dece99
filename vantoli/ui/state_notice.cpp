/*
 * Turns the codes of saved-state troubles into translated sentences for the listener; it only
 * builds text and keeps no state. A set-aside event enters through the overload that takes the
 * whole event, which settles the cases that depend on its restored flag and its reason for not
 * keeping the data, and passes the rest to the overload taking key, path and losses. That one
 * prefers a list of the parts left out and otherwise describes the whole store. The texts for data
 * that is not being saved stand apart from this path. In each choice by code, an unknown code
 * still gets a general sentence.
 */
#include "vantoli/ui/state_notice.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <limits>

#include "vantoli/core/bus_api.h"

namespace vantoli {

namespace {

// Callers pass the bare literal with its %1 still in place and fill in the path afterwards; text
// with the path already in it would match no catalogue entry.
QString notice_tr(const char* text) { return QCoreApplication::translate("StateNotice", text); }
// The count replaces %n inside translate and also selects the plural form of the language, so it
// must be passed here and not added later with arg.
QString notice_n_tr(const char* text, const char* disambiguation, int n) {
    return QCoreApplication::translate("StateNotice", text, disambiguation, n);
}

// A part absent from the map gives an invalid variant, which reads as false: only parts reported
// as lost get a sentence.
bool part_lost(const QVariantMap& lost, const char* part) { return lost.value(QLatin1String(part)).toBool(); }

// A sentence for each part left out, in the order a listener meets them.
QStringList lost_parts(std::int64_t key, const QVariantMap& lost) {
    QStringList out;
    // A missing or unconvertible count reads as 0 and adds no sentence.
    const qlonglong records = lost.value(QLatin1String(SET_ASIDE_LOST_RECORDS)).toLongLong();
    if (records > 0) {
        // The plural lookup takes an int, so a larger count is capped and does not wrap:
        // 3000000000 is shown as 2147483647.
        const int n = static_cast<int>(std::min<qlonglong>(records, std::numeric_limits<int>::max()));
        if (key == STORE_KEY_BOOKMARKS)
            out << notice_n_tr("Saved bookmarks that could not be read and were left out: %n.", nullptr, n);
        else if (key == STORE_KEY_PLAYLISTS)
            out << notice_n_tr("Saved tracks that could not be read and were left out of their playlists: %n.",
                               nullptr, n);
        else
            out << notice_n_tr("Saved entries that could not be read and were left out: %n.", nullptr, n);
    }
    // The flags from here on are tested one by one and without regard to the key, so one notice
    // can carry several of these sentences.
    if (part_lost(lost, SET_ASIDE_LOST_RESUME_POINT))
        out << notice_tr("The saved place to resume listening from could not be read and was left out.");
    if (part_lost(lost, SET_ASIDE_LOST_SETTINGS))
        out << notice_tr("The saved playback settings could not be read; the player uses its default settings.");
    if (part_lost(lost, SET_ASIDE_LOST_EFFECTS))
        out << notice_tr("The saved effects chain could not be read and was left out.");
    if (part_lost(lost, SET_ASIDE_LOST_DEVICE))
        out << notice_tr("The saved output device is not among the output devices now; the player plays on the "
                         "default device.");
    // Empty when the map names no part known here; the caller then falls back to the text for the
    // whole store.
    return out;
}

}  // namespace

QString state_notice_title() { return notice_tr("Saved state"); }

QString state_notice_ok() { return notice_tr("OK"); }

// Losses inside a store that was otherwise read come first; the switch below serves the cases
// where none can be named. The path is the place of the copy or of the moved file, depending on
// the key.
QString state_notice_text(std::int64_t key, const QString& path, const QVariantMap& lost) {
    // For the state file itself the losses are ignored, since its text already says that the
    // player starts afresh and "Everything else was read" would contradict it.
    if (key != SET_ASIDE_STATE_FILE && !lost.isEmpty()) {
        // Bookmarks with 3 lost records and a lost resume point give three sentences joined by
        // spaces: the bookmark count, the resume point, then the closing one with the path of the
        // copy.
        const QStringList parts = lost_parts(key, lost);
        // A part this build does not know of still says that something was left out.
        if (!parts.isEmpty())
            return parts.join(u' ') + u' ' +
                   notice_tr("Everything else was read and is saved as usual; a copy of what was stored was kept "
                             "in %1.")
                       .arg(path);
    }
    switch (key) {
        case SET_ASIDE_STATE_FILE:
            return notice_tr("The saved playlists, bookmarks and settings could not be read. The damaged file was "
                             "moved to %1, and the player starts afresh.")
                .arg(path);
        case SET_ASIDE_STATE_FILE_RESTORED:
            return notice_tr("The saved playlists, bookmarks and settings could not be read. The damaged file was "
                             "moved to %1, and the state of the save before it was restored.")
                .arg(path);
        case SET_ASIDE_STATE_FILE_REPLACED:
            return notice_tr("The file of the saved playlists, bookmarks and settings was found damaged. It was "
                             "moved to %1, and the player's present state was saved in its place.")
                .arg(path);
        case STORE_KEY_BOOKMARKS:
            return notice_tr("The saved bookmarks could not be read. A copy of them was kept in %1; the bookmarks "
                             "and the place you stop at are saved as usual from now on.")
                .arg(path);
        case STORE_KEY_PLAYLISTS:
            return notice_tr("The saved playlists could not be read. A copy of them was kept in %1; the playlists "
                             "are saved as usual from now on.")
                .arg(path);
        case STORE_KEY_TRANSPORT:
            return notice_tr("The saved playback settings and effects chain could not be read. A copy of them was "
                             "kept in %1; the player uses its default settings.")
                .arg(path);
        case STORE_KEY_WAVEFORM:
            return notice_tr("The saved waveform settings could not be read. A copy of them was kept in %1; the "
                             "waveform uses its default settings.")
                .arg(path);
        case STORE_KEY_BOOK_LIBRARY:
            return notice_tr("The saved book library settings could not be read. A copy of them was kept in %1.")
                .arg(path);
        // The codes for a missing, unreadable or unread state file have their own texts only in
        // the overload that takes the whole event; passed directly to this one they end here.
        default:
            return notice_tr("Part of the saved state could not be read. A copy of it was kept in %1.").arg(path);
    }
}

namespace {

// That a part came back from the save before, the part named as the listener knows it.
QString restored_part(std::int64_t key) {
    // These sentences name no path, because the caller adds a second one saying either where the
    // copy is or why there is none.
    switch (key) {
        case STORE_KEY_PLAYLISTS:
            return notice_tr("The saved playlists could not be read; those of the save before were restored.");
        case STORE_KEY_BOOKMARKS:
            return notice_tr("The saved bookmarks could not be read; those of the save before were restored.");
        case STORE_KEY_TRANSPORT:
            return notice_tr("The saved playback settings and effects chain could not be read; those of the save "
                             "before were restored.");
        case STORE_KEY_WAVEFORM:
            return notice_tr("The saved waveform settings could not be read; those of the save before were restored.");
        case STORE_KEY_BOOK_LIBRARY:
            return notice_tr("The saved book library settings could not be read; those of the save before were "
                             "restored.");
        default:
            return notice_tr("Part of the saved state could not be read; that of the save before was restored.");
    }
}

}  // namespace

// The order of the checks matters: codes of the whole state file are settled first, then single
// parts that were restored, and what remains goes to the general overload.
QString state_notice_text(const wire::SetAside& e) {
    // Built ahead for the two places that may need it; it is used only when the event gives a
    // reason, so the empty brackets of an event without one are never shown.
    const QString not_kept = notice_tr("What could not be read could not be kept (%1).").arg(e.not_kept);
    switch (e.key) {
        case SET_ASIDE_STATE_FILE_MISSING_RESTORED:
            return notice_tr("The file of the saved playlists, bookmarks and settings, %1, was missing, so the state "
                             "of the save before it was restored.")
                .arg(e.path);
        case SET_ASIDE_STATE_FILE_UNREADABLE_RESTORED:
            return notice_tr("The file of the saved playlists, bookmarks and settings, %1, could not be read, so the "
                             "state of the save before it was restored.")
                .arg(e.path);
        case SET_ASIDE_STATE_FILE_UNREAD_REPLACED:
            return notice_tr("The file of the saved playlists, bookmarks and settings, which could not be read at the "
                             "start, can be read again. It was moved to %1, and the player's present state was saved "
                             "in its place.")
                .arg(e.path);
        // With a reason given, the general text would be wrong here, as it says the damaged file
        // was moved to a path. Without one, the switch is left and the checks below choose the
        // text.
        case SET_ASIDE_STATE_FILE_RESTORED:
            if (!e.not_kept.isEmpty())
                return notice_tr("The saved playlists, bookmarks and settings could not be read, and the state of the "
                                 "save before it was restored.") +
                       u' ' + not_kept;
            break;
        default:
            break;
    }
    // Zero and negative keys are kept out, as restored_part speaks of a part of the state and not
    // of its file. A restored playlists event without a reason reads "The saved playlists could
    // not be read; those of the save before were restored." followed by the place of the copy. The
    // event's losses are not mentioned on this way.
    if (e.restored && e.key > 0)
        return restored_part(e.key) + u' ' +
               (e.not_kept.isEmpty() ? notice_tr("A copy of what could not be read was kept in %1.").arg(e.path)
                                     : not_kept);
    // An event without a loss map counts as one with an empty map, which leads to the text for the
    // whole store.
    return state_notice_text(e.key, e.path, e.lost.value_or(QVariantMap()));
}

// Unlike the set-aside notices, these take no path: the stored data stays where it is, and it is
// the saving of this one part that stops until the next start.
QString key_not_saved_text(std::int64_t key) {
    switch (key) {
        case STORE_KEY_PLAYLISTS:
            return notice_tr("The saved playlists could not be read for want of memory. They are kept as they were "
                             "saved, so what changes in them until the next start is not saved.");
        // The place where listening stopped is named too, since it is saved along with the
        // bookmarks; the set-aside text for this key says the same.
        case STORE_KEY_BOOKMARKS:
            return notice_tr("The saved bookmarks could not be read for want of memory. They are kept as they were "
                             "saved, so what changes in them, and the place you stop at, is not saved until the next "
                             "start.");
        case STORE_KEY_TRANSPORT:
            return notice_tr("The saved playback settings and effects chain could not be read for want of memory. They "
                             "are kept as they were saved, so what changes in them until the next start is not saved.");
        case STORE_KEY_WAVEFORM:
            return notice_tr("The saved waveform settings could not be read for want of memory. They are kept as they "
                             "were saved, so what changes in them until the next start is not saved.");
        case STORE_KEY_BOOK_LIBRARY:
            return notice_tr("The saved book library settings could not be read for want of memory. They are kept as "
                             "they were saved, so what changes in them until the next start is not saved.");
        default:
            return notice_tr("Part of the saved state could not be read for want of memory. It is kept as it was "
                             "saved, so what changes in it until the next start is not saved.");
    }
}

// The meaning of the path follows the reason: the state file where a folder stands in its place
// and in the general case, the folder where that is blocked by a file or read-only. The caller has
// to pass the one that fits. The detail appears only in the general case.
QString not_saving_text(std::int64_t reason, const QString& path, const QString& detail) {
    switch (reason) {
        case NOT_SAVING_FOLDER_IN_PLACE:
            return notice_tr("The playlists, bookmarks and settings are not being saved: a folder stands where their "
                             "file %1 belongs. Move the folder away to have them saved again.")
                .arg(path);
        case NOT_SAVING_NO_FOLDER:
            return notice_tr("The playlists, bookmarks and settings are not being saved: a file stands where the "
                             "folder %1 belongs.")
                .arg(path);
        case NOT_SAVING_NO_PERMISSION:
            return notice_tr("The playlists, bookmarks and settings are not being saved: the player may not read or "
                             "write %1.")
                .arg(path);
        case NOT_SAVING_READ_ONLY:
            return notice_tr("The playlists, bookmarks and settings are not being saved: the folder %1 is on a "
                             "read-only disk.")
                .arg(path);
        // Both values go into one arg call, which replaces the two markers in a single pass. With
        // chained calls a path containing "%2" would have that part replaced by the detail.
        default:
            return notice_tr("The playlists, bookmarks and settings are not being saved: their file %1 cannot be read "
                             "or replaced (%2).")
                .arg(path, detail);
    }
}

}  // namespace vantoli
