/*
 * Carries out the playlist commands: adding files, folders, URLs and drops, managing tabs,
 * sorting, repeat and order modes, and importing and exporting. Most handlers turn their arguments
 * into one router request; those that need the listener open a dialog, one of each kind at a time,
 * and act in its answer. Adding by dialog first asks for the last used folder, and files and
 * folders are then collected by a worker, one add after another. Exports wait under a correlation
 * id until their bytes come back. The adapter's queues and pending tables are used on the GUI
 * thread; a worker hands its result over through a mailbox.
 */
#include "vantoli/ui_bindings/qt/playlists_adapter.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <string>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/domain/folder_walk.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"
#include "vantoli/ui/abstract/playlist_abstract_view.h"
#include "vantoli/ui/file_dialog_folder.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/widgets/loopless_dialog.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"

namespace vantoli {

using namespace adapter_args;
namespace fs = std::filesystem;

namespace {

// Translations are found by context and text together, so a text moved from one helper to the
// other loses its translation. The cache dialog's texts belong to the main menu's context.
QString adapter_tr(const char* text) { return QCoreApplication::translate("PlaylistsViewAdapter", text); }
QString menu_tr(const char* text) { return QCoreApplication::translate("MainWindowMenu", text); }

// The texts of a value: a text, or lists of texts to any depth; anything else gives nothing.
void flatten_paths(const QVariant& v, QStringList& out) {
    // Each text is trimmed and blanks are dropped: a list holding "a" and an inner list of " b "
    // and "" gives "a", "b".
    if (v.typeId() == QMetaType::QString) {
        const QString t = v.toString().trimmed();
        if (!t.isEmpty()) out << t;
        return;
    }
    if (v.typeId() == QMetaType::QStringList) {
        for (const QString& s : v.toStringList()) flatten_paths(s, out);
        return;
    }
    if (v.typeId() == QMetaType::QVariantList)
        for (const QVariant& e : v.toList()) flatten_paths(e, out);
}

// Accepts only lists. A bare number or text gives an invalid variant, which the callers turn into
// 0 or refuse.
QVariant first_or_none(const QVariant& list) {
    if (list.typeId() != QMetaType::QVariantList && list.typeId() != QMetaType::QStringList) return {};
    const QVariantList l = list.toList();
    return l.isEmpty() ? QVariant() : l.first();
}

QWidget* parent_of(DesktopViewOwner& owner) { return owner.owner_widget(); }

void prepare_file_dialog(QFileDialog& dlg, const QString& start_dir = QString()) {
    // Qt's own dialog: the same on every desktop, and one a test can drive.
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    open_in_last_folder(dlg, start_dir);
}

const QStringList& playlist_formats() {
    // Lower case throughout, because extension_of lowers what is compared with it.
    static const QStringList formats{"m3u", "m3u8", "pls", "xspf", "cue"};
    return formats;
}

// The playlist format a save filter names; empty for "All Files (*)". M3U8 is asked before M3U,
// whose name it contains.
QString format_of_filter(const QString& filter) {
    // The match is case sensitive and finds the upper-case label of a filter such as "M3U8
    // (*.m3u8)".
    if (filter.contains(QLatin1String("CUE"))) return QStringLiteral("cue");
    if (filter.contains(QLatin1String("XSPF"))) return QStringLiteral("xspf");
    if (filter.contains(QLatin1String("PLS"))) return QStringLiteral("pls");
    if (filter.contains(QLatin1String("M3U8"))) return QStringLiteral("m3u8");
    if (filter.contains(QLatin1String("M3U"))) return QStringLiteral("m3u");
    return QString();
}

QString extension_of(const QString& path) {
    // Looks at the file name alone, so a dot in a folder does not count: "/a.b/list" has no
    // extension, "/a/Mix.M3U8" gives "m3u8".
    const QString file_name = QFileInfo(path).fileName();
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 ? file_name.mid(dot + 1).toLower() : QString();
}

// The save dialog of one playlist: a name typed without a playlist extension gets the chosen
// filter's before the dialog takes it, so Qt's own check of an existing file (and its question
// before replacing it) sees the name that is written.
class PlaylistSaveDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QString typed = selectedFiles().value(0);
        // A folder passes through unchanged; an extension added to it would turn it into a file
        // name.
        if (!typed.isEmpty() && !QFileInfo(typed).isDir()) {
            const QString named = with_playlist_extension(typed, selectedNameFilter());
            // Only ever appended: the name field keeps what was typed, a folder included.
            auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // With "/music/mix" and the M3U filter, named is "/music/mix.m3u"; the part beyond the
            // typed length, ".m3u", is added to the field's text.
            if (named != typed && edit && !edit->text().isEmpty())
                edit->setText(edit->text() + named.mid(typed.size()));
            else if (named != typed)
                selectFile(named);
        }
        // The base class goes last, since it checks and confirms whatever name the field holds by
        // now.
        QFileDialog::accept();
    }
};

}  // namespace

QString playlist_file_base_name(const QString& playlist_name) {
    // Safe on every system the file may be carried to: no folder separator, none of the
    // characters other systems refuse, no control character, and no leading dot (a hidden file).
    static const QString refused = QStringLiteral("/\\:*?\"<>|");
    QString out;
    out.reserve(playlist_name.size());
    // Each refused character is replaced by one underscore, so "Live: 1/2" becomes "Live_ 1_2".
    for (const QChar c : playlist_name) out += (c.category() == QChar::Other_Control || refused.contains(c)) ? QChar(u'_') : c;
    out = out.trimmed();
    while (out.startsWith(QLatin1Char('.'))) out.remove(0, 1);
    while (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' '))) out.chop(1);
    // Removing leading dots can uncover a space, as in ". mix", so the ends are trimmed again
    // before the length is measured.
    out = out.trimmed();
    // Room for the extension within the 255 bytes most file systems allow a name.
    while (out.toUtf8().size() > 200) out.chop(out.size() >= 2 && out.at(out.size() - 1).isLowSurrogate() ? 2 : 1);
    // The limit above is in UTF-8 bytes, not characters: 150 letters of two bytes each are 300
    // bytes and are cut to 100 letters. A surrogate pair is removed whole, so no half character
    // remains. The cut may end at a space, hence this trim.
    out = out.trimmed();
    // Names the other systems keep for their devices.
    static const QRegularExpression device(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])$"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Only a whole name is caught, in any case: "Con" becomes "Con_", "Console" stays.
    if (device.match(out).hasMatch()) out += QLatin1Char('_');
    // A name that was blank or made only of dots has nothing left by now and gets the default.
    return out.isEmpty() ? QStringLiteral("Playlist") : out;
}

QString with_playlist_extension(const QString& path, const QString& name_filter) {
    // A known extension is kept even when the filter names another format, so a second call on a
    // finished path changes nothing.
    if (path.isEmpty() || playlist_formats().contains(extension_of(path))) return path;
    const QString chosen = format_of_filter(name_filter);
    // A dot that starts no playlist extension does not hinder this: "Vol. 1" with the PLS filter
    // becomes "Vol. 1.pls".
    if (!chosen.isEmpty()) return path + QLatin1Char('.') + chosen;
    // "All Files": a name with an extension of its own stays as typed; one without gets that of
    // the format written, so the file opens as a playlist again.
    return QFileInfo(path).fileName().contains(QLatin1Char('.')) ? path : path + QStringLiteral(".m3u8");
}

// Works only with its arguments, so it can run on a worker. Files come out in the order of the
// given paths. Cancelling ends the loop early and returns what was found so far, so the caller
// must look at the token before using the result.
QStringList collect_audio_files(const QStringList& paths, bool recursive, const CancelToken& cancel,
                                WalkLeftOut* left_out) {
    QStringList out;
    for (const QString& given : paths) {
        if (cancel.cancelled()) break;
        const QString text = given.trimmed();
        if (text.isEmpty()) continue;
        // The path is passed on as the bytes Qt uses for file names, with their length, so names
        // outside plain ASCII reach the file system as Qt would send them.
        const QByteArray raw = QFile::encodeName(text);
        const fs::path p(std::string(raw.constData(), static_cast<size_t>(raw.size())));
        std::error_code ec;
        const fs::file_status st = fs::status(p, ec);  // links followed for what the listener named
        if (ec || !fs::exists(st)) {
            // Gone since it was chosen, or a link that leads nowhere: said, not dropped unseen.
            if (left_out) left_out->add(text);
            continue;
        }
        if (fs::is_directory(st)) {
            walk_media_folder(text, out, recursive, cancel, left_out);
        } else if (fs::is_regular_file(st) && is_media_file_name(QFileInfo(text).fileName())) {
            // A file given directly is filtered by name just like one in a folder; one that is not
            // media is skipped without an entry in left_out.
            out << text;
        }
    }
    return out;
}

// Finds the deepest folder shared by all files, comparing whole path parts rather than characters:
// "/m/a/1.mp3" and "/m/ab/2.mp3" share "/m", not "/m/a".
QString common_add_dir(const QStringList& files) {
    if (files.isEmpty()) return QString();
    QStringList common;
    bool first = true;
    for (const QString& f : files) {
        const QStringList parts = QFileInfo(f).absolutePath().split(QLatin1Char('/'));
        if (first) {
            common = parts;
            first = false;
            continue;
        }
        // The shared part can only shrink from file to file, so one pass over the list is enough.
        qsizetype n = 0;
        while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
        common = common.mid(0, n);
    }
    const QString joined = common.join(QLatin1Char('/'));
    if (!joined.isEmpty()) return joined;
    // An absolute path splits into an empty first part, so files that share only the root leave
    // one empty part. Joined, that is an empty text, and the root has to be given by hand.
    if (common.size() == 1) return QStringLiteral("/");
    // Reached when not even the first part agrees, as with files on two drives; the first file's
    // folder then stands in.
    return QFileInfo(files.first()).absolutePath();
}

PlaylistsViewAdapter::PlaylistsViewAdapter(std::shared_ptr<PlaylistsAbstractView> abstract_view,
                                           DesktopViewOwner& owner)
    : _owner(owner), view(std::move(abstract_view)) {
    name = QStringLiteral("PlaylistsViewAdapter");
    // Made before the hooks and the table, which both send their requests through it.
    router = std::make_shared<PlaylistsUIRouter>(view);

    view->hooks.on_playlist_export = [this](std::int64_t pid, const QString& fmt, const QString& n,
                                            const QByteArray& blob, std::int64_t corr) {
        on_playlist_export(pid, fmt, n, blob, corr);
    };
    view->hooks.on_last_add_dir = [this](std::int64_t pid, const QString& path, std::int64_t corr) {
        _on_last_add_dir(pid, path, corr);
    };
    view->hooks.on_media_cache_cleared = [this](std::int64_t pid, std::int64_t entries, std::int64_t bytes) {
        _on_media_cache_cleared(pid, entries, bytes);
    };
    // Held weakly, so the callbacks stored in the view and in the tabs do not keep the router
    // alive; once it is gone they do nothing.
    std::weak_ptr<PlaylistsUIRouter> weak = router;
    view->hooks.request_playlist_stats = [weak](std::int64_t pid, std::int64_t corr) {
        if (auto r = weak.lock()) r->request_get_playlist_stats(pid, corr);
    };
    // The tabs want fresh totals after a snapshot, an activation, a removal and a finished job.
    if (MultiPlaylistsWidget* tabs = _owner.playlist_tabs())
        tabs->request_playlist_stats = [weak](std::int64_t pid) {
            // The tabs wait for no particular answer, so they send correlation id 0, while the
            // view's hook passes on the id it was given.
            if (auto r = weak.lock()) r->request_get_playlist_stats(pid, 0);
        };

    // Builds one handler per sort command. The name is kept as a bare pointer, so only string
    // literals may be passed. The active playlist is looked up when the command runs, not when the
    // table is built.
    auto sort = [this](const char* cmd) {
        return [this, cmd](const QVariantMap&) { router->request_sort(_active_pid(), QString::fromLatin1(cmd)); };
    };
    _handlers = {
        {QStringLiteral("CMD_SET_ACTIVE"), [this](const QVariantMap& a) { _set_active(get(a, QStringLiteral("PID"), 0)); }},
        {QStringLiteral("CMD_DROP"), [this](const QVariantMap& a) { _playlist_add_files_by_drop(a); }},
        {QStringLiteral("CMD_ADD_FILES"),
         [this](const QVariantMap&) { _request_last_add_dir_and_open(_active_pid(), QStringLiteral("files")); }},
        {QStringLiteral("CMD_ADD_FOLDER"),
         [this](const QVariantMap&) { _request_last_add_dir_and_open(_active_pid(), QStringLiteral("folder")); }},
        {QStringLiteral("CMD_ADD_URL"), [this](const QVariantMap&) { _playlist_add_url_dialog(); }},
        // The book library's adapter opens the library; the entry is in the same menu.
        {QStringLiteral("UI_OPEN_BOOK_LIBRARY"), [](const QVariantMap&) {}},
        {QStringLiteral("CMD_NEW"), [this](const QVariantMap&) { router->request_add_playlist(QString()); }},
        {QStringLiteral("CMD_RENAME"), [this](const QVariantMap& a) { _rename_playlist(get(a, QStringLiteral("PID"), 0)); }},
        {QStringLiteral("CMD_CLOSE"), [this](const QVariantMap& a) { _close_playlist(a); }},
        {QStringLiteral("CMD_CLOSE_TABS_RIGHT"), [this](const QVariantMap& a) { _close_tabs_right(a); }},
        {QStringLiteral("CMD_CLEAR_ALL"), [this](const QVariantMap&) { router->request_remove_all_playlist(); }},
        {QStringLiteral("CMD_CLEAR_MEDIA_CACHE"),
         [this](const QVariantMap& a) {
             // A single PID wins over the head of PIDS. With neither, the variant stays invalid
             // and the id falls back to 0.
             QVariant pid = a.contains(QStringLiteral("PID")) ? a.value(QStringLiteral("PID"))
                                                              : first_or_none(a.value(QStringLiteral("PIDS")));
             _clear_playlist_media_cache(payload::to_int_or(pid, 0));
         }},
        {QStringLiteral("CMD_OPEN"), [this](const QVariantMap&) { _open_playlist_dialog(); }},
        {QStringLiteral("CMD_IMPORT"), [this](const QVariantMap&) { _import_state_dialog(); }},
        {QStringLiteral("CMD_SAVE"), [this](const QVariantMap& a) { _export_dialog(a); }},
        {QStringLiteral("CMD_EXPORT"), [this](const QVariantMap&) { _export_all_dialog(); }},
        {QStringLiteral("CMD_SORT_MANUAL"), sort("CMD_SORT_MANUAL")},
        {QStringLiteral("CMD_SORT_TRACK_NUM"), sort("CMD_SORT_TRACK_NUM")},
        {QStringLiteral("CMD_SORT_ARTIST"), sort("CMD_SORT_ARTIST")},
        {QStringLiteral("CMD_SORT_TITLE"), sort("CMD_SORT_TITLE")},
        {QStringLiteral("CMD_SORT_NAME"), sort("CMD_SORT_NAME")},
        {QStringLiteral("CMD_SORT_FOLDER_AND_NAME"), sort("CMD_SORT_FOLDER_AND_NAME")},
        {QStringLiteral("CMD_TRACKS_CLEAR"), [this](const QVariantMap&) { router->request_clear_tracks(_active_pid()); }},
        {QStringLiteral("CMD_RESCAN_ALL_TAG_METADATA"),
         [this](const QVariantMap&) { router->request_rescan_all_tag_metadata(_active_pid()); }},
        {QStringLiteral("CMD_TRACK_OPEN_FOLDER"), [this](const QVariantMap& a) { _cmd_track_open_folder(a); }},
        {QStringLiteral("CMD_TRACKS_MOVE"), [this](const QVariantMap& a) { _cmd_move_tracks(a); }},
        {QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"),
         [this](const QVariantMap&) { router->request_remove_tracks(_active_pid(), view->get_selected_track_ids()); }},
        {QStringLiteral("CMD_TRACKS_REMOVE_UNSELECTED"),
         [this](const QVariantMap&) { router->request_remove_tracks(_active_pid(), view->get_unselected_track_ids()); }},
        {QStringLiteral("CMD_POLICY_END_STOP"), [this](const QVariantMap&) { _set_repeat_mode(0); }},
        {QStringLiteral("CMD_POLICY_END_NEXT"), [this](const QVariantMap&) { _set_repeat_mode(1); }},
        {QStringLiteral("CMD_POLICY_END_REPEAT"), [this](const QVariantMap&) { _set_repeat_mode(2); }},
        {QStringLiteral("CMD_POLICY_REPEAT_TRACK"), [this](const QVariantMap&) { _set_repeat_mode(3); }},
        {QStringLiteral("CMD_PLAY_ORDER_SEQ"), [this](const QVariantMap&) { _set_play_order(0); }},
        {QStringLiteral("CMD_PLAY_ORDER_SHUFFLE"), [this](const QVariantMap&) { _set_play_order(1); }},
        {QStringLiteral("CMD_PLAY_ORDER_TOGGLE"),
         [this](const QVariantMap&) { _set_play_order(view->_order_mode == 1 ? 0 : 1); }},
        {QStringLiteral("CMD_SEARCH"),
         [this](const QVariantMap& a) {
             // Filtering happens in the view alone; a missing or empty value sets an empty filter
             // text.
             const QVariant v = get(a, QStringLiteral("VALUE"), QString());
             view->set_filter_text(counts_as_empty(v) ? QString() : payload::to_text(v));
         }},
    };
    // Last in the constructor, when the router, the hooks and the table are ready for the first
    // command.
    _wire(view->sources);
}

// Gives 0 for a blank id, one that is not a number, or a view that throws, so callers always have
// an id to work with. A negative id passes through unchanged; callers that cannot use one test for
// it themselves.
std::int64_t PlaylistsViewAdapter::_active_pid() {
    try {
        const QString id = view->get_active_playlist_id().trimmed();
        if (id.isEmpty()) return 0;
        bool ok = false;
        const std::int64_t pid = id.toLongLong(&ok);
        return ok ? pid : 0;
    } catch (...) {
        return 0;
    }
}

void PlaylistsViewAdapter::_set_active(const QVariant& pid) {
    const std::int64_t p = payload::to_int_or(pid, 0);
    // A failure here reaches the caller, while the statistics request after it is an extra whose
    // failure is swallowed.
    router->request_set_active(p);
    try {
        router->request_get_playlist_stats(p);
    } catch (...) {
        // The totals follow with the next statistics event.
    }
}

// The table sends 0 for stop, 1 for next, 2 for repeat and 3 for repeating the track. The view is
// updated at once, without waiting for an answer; if the request throws, the view keeps the old
// mode.
void PlaylistsViewAdapter::_set_repeat_mode(std::int64_t mode) {
    router->request_set_repeat_mode(mode);
    view->_sync_playlist_policies(mode);
}

// 0 is sequential and 1 is shuffle. The toggle command chooses by the view's _order_mode: 1 leads
// to 0, any other value to 1.
void PlaylistsViewAdapter::_set_play_order(std::int64_t mode) {
    router->request_set_play_order(mode);
    view->_sync_playlist_order(mode);
}

// ---------------------------------------------------------------- adding

void PlaylistsViewAdapter::_request_last_add_dir_and_open(std::int64_t pid, const QString& kind) {
    if (!_may_ask_for_add_dialog(kind)) return;
    // Counted up before use, so the first question has id 1. It is entered as pending before the
    // request goes out, so even an immediate answer finds it.
    const std::int64_t corr = ++_last_dir_corr;
    _pending_open_dialog.insert(corr, kind);
    router->request_get_last_add_dir(pid, corr);
}

void PlaylistsViewAdapter::_on_last_add_dir(std::int64_t, const QString& path, std::int64_t corr_id) {
    // Taking removes the entry, so an id can open a dialog once. For an unknown id the result is
    // an empty text.
    const QString kind = _pending_open_dialog.take(corr_id);
    if (kind.isEmpty()) return;  // never asked, or answered already (maybe the other interface's)
    if (!_may_open_add_dialog(kind)) return;
    const QString start = path.trimmed();
    if (kind == QLatin1String("files"))
        _open_files_dialog(start);
    else if (kind == QLatin1String("folder"))
        _open_folder_dialog(start);
}

void PlaylistsViewAdapter::_open_files_dialog(const QString& start_dir) {
    // Fixed when the dialog opens and captured by value: changing tabs while it is open does not
    // redirect the add.
    const std::int64_t pid = _active_pid();
    auto* dlg = new QFileDialog(parent_of(_owner), adapter_tr("Add media / playlist files"), start_dir,
                                QStringLiteral("Media & Playlists (*.mp3 *.flac *.ogg *.wav *.m4a *.m4b *.aac *.opus "
                                               "*.wma *.aiff *.alac *.m3u *.m3u8 *.pls *.xspf *.cue);;All Files (*)"));
    prepare_file_dialog(*dlg, start_dir);
    dlg->setFileMode(QFileDialog::ExistingFiles);
    _open_dialog(QStringLiteral("files"), dlg, [this, pid, dlg](int result) {
        if (result == QDialog::Accepted) _add_chosen_files(pid, *dlg);
    });
}

void PlaylistsViewAdapter::_add_chosen_files(std::int64_t pid, const QFileDialog& dlg) {
    // Plain files need no recursion. The folder remembered for next time is the one the dialog
    // showed when it was accepted.
    _add_collected({pid, dlg.selectedFiles(), false, false, dlg.directory().absolutePath()});
}

void PlaylistsViewAdapter::_open_folder_dialog(const QString& start_dir) {
    const std::int64_t pid = _active_pid();
    auto* dlg = new QFileDialog(parent_of(_owner), adapter_tr("Add folder"), start_dir);
    prepare_file_dialog(*dlg, start_dir);
    dlg->setFileMode(QFileDialog::Directory);
    dlg->setOption(QFileDialog::ShowDirsOnly, true);
    _open_dialog(QStringLiteral("folder"), dlg, [this, pid, dlg](int result) {
        if (result == QDialog::Accepted) _add_chosen_folder(pid, *dlg);
    });
}

void PlaylistsViewAdapter::_add_chosen_folder(std::int64_t pid, const QFileDialog& dlg) {
    const QString folder = dlg.selectedFiles().value(0);
    if (folder.isEmpty()) return;
    // The parent is remembered, so the next dialog starts beside the chosen folder:
    // "/music/albums/x" gives "/music/albums". Cleaning comes first because with a trailing slash
    // absolutePath would return the folder itself.
    QString last_dir = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    last_dir = QFileInfo(last_dir).absolutePath();
    _add_collected({pid, {folder}, true, false, last_dir});
}

void PlaylistsViewAdapter::_playlist_add_url_dialog() {
    const std::int64_t pid = _active_pid();
    if (pid < 0) return;
    // Tested before the dialog is built, so a repeated command creates nothing that would have to
    // be thrown away.
    if (_dialog(QStringLiteral("url")).raise_open()) return;
    auto* dlg = new BaseDialog(adapter_tr("Add URL or Radio Station"), QStringLiteral("input_text_dialog"),
                               parent_of(_owner));
    dlg->lineEdit_name->setPlaceholderText(QStringLiteral("https://radio.example.org/stream…"));
    _open_dialog(QStringLiteral("url"), dlg, [this, pid, dlg](int result) {
        if (result == QDialog::Accepted) _add_typed_url(pid, *dlg);
    });
}

void PlaylistsViewAdapter::_add_typed_url(std::int64_t pid, const BaseDialog& dlg) {
    const QString text = dlg.lineEdit_name->text().trimmed();
    if (text.isEmpty()) return;
    // A URL is not a path on disk, so it skips the folder walk and the queue and carries no folder
    // to remember.
    router->request_add_tracks(pid, QStringList{text});
}

void PlaylistsViewAdapter::_playlist_add_files_by_drop(const QVariantMap& args) {
    const QVariant first = first_or_none(args.value(QStringLiteral("PIDS")));
    // The drop names the playlist it landed on, which need not be the active one; without a usable
    // id it is 0.
    const std::int64_t target = payload::to_int_or(first, 0);
    QStringList paths;
    flatten_paths(args.value(QStringLiteral("PATHS")), paths);
    if (target < 0 || paths.isEmpty()) return;
    // The folder is left empty here: for a drop the walk works it out from the files it finds.
    _add_collected({target, paths, true, true, QString()});
}

// ---------------------------------------------------------------- collecting an add's files

// Where a walk's worker hands its result: the dispatcher to the adapter on the GUI thread, while
// the adapter lives. The adapter's end closes it under the lock, so a worker posts either while
// the adapter still stands (Qt drops the queued task if the adapter goes first) or not at all.
struct PlaylistsViewAdapter::WalkMailbox {
    // Held during the whole post, so close() waits for a post in progress, and later posts find no
    // dispatcher and drop their task.
    std::mutex lock;
    GuiDispatcher dispatch;  // empty once closed

    void post(GuiTask task) {
        std::lock_guard g(lock);
        if (dispatch) dispatch(std::move(task));
    }
    void close() {
        std::lock_guard g(lock);
        dispatch = nullptr;
    }
};

PlaylistsViewAdapter::~PlaylistsViewAdapter() {
    // Closed before the cancelling, so a walk that finishes in between cannot post to an adapter
    // that is being destroyed. Both members are null when nothing was ever added.
    if (_walk_mailbox) _walk_mailbox->close();
    if (_walks) _walks->cancel_all();
}

void PlaylistsViewAdapter::_add_collected(PendingAdd add) {
    // The queue also holds the add being walked: it stays at the front until _on_walk_done removes
    // it.
    _adds.push_back(std::move(add));
    _start_next_walk();
}

void PlaylistsViewAdapter::_start_next_walk() {
    // One walk at a time, so the adds reach the router in the order the listener made them, even
    // when an early folder takes longer than a later one.
    if (_walking || _adds.empty()) return;
    _walking = true;
    // Numbers this walk, so that its result can be told from a stale one.
    const std::uint64_t seq = ++_walk_seq;
    // Mailbox and task group are made at the first add and reused afterwards. By then set_logger
    // can have run, so the group gets the logger the constructor did not yet have.
    if (!_walk_mailbox) {
        _walk_mailbox = std::make_shared<WalkMailbox>();
        _walk_mailbox->dispatch = qt_gui_dispatcher(this);
    }
    if (!_walks) _walks = std::make_unique<TaskGroup>(CancelToken(), _logger);
    const PendingAdd& add = _adds.front();
    PlaylistsViewAdapter* const self = this;
    // Captures copies of all it needs, because it may run on a worker and must not touch the
    // adapter's members there. Results go out through the reference parameters, which lets the
    // worker and the fallback below share it.
    const auto walk = [collect = collect_files, paths = add.paths, recursive = add.recursive,
                       drop = add.is_drop](const CancelToken& token, QStringList& files, QString& last_dir,
                                           QString& error, WalkLeftOut& left_out) {
        try {
            files = collect(paths, recursive, token, left_out);
        } catch (const std::exception& e) {
            // What was gathered before the error is dropped, so a failed walk adds nothing instead
            // of an arbitrary part.
            files.clear();
            error = QString::fromUtf8(e.what());
        }
        // Computed here so that comparing the paths of a large drop does not hold up the GUI
        // thread.
        if (drop && !files.isEmpty()) last_dir = common_add_dir(files);
    };
    // The worker shares ownership of the mailbox, which may therefore outlive the adapter. The
    // self pointer is only carried along here and used in the posted task.
    const auto body = [walk, mailbox = _walk_mailbox, self, seq](const CancelToken& token) {
        QStringList files;
        QString last_dir, error;
        WalkLeftOut left_out;
        walk(token, files, last_dir, error, left_out);
        // The adapter cancels its walks only in its destructor, so a cancelled walk owes nobody a
        // result.
        if (token.cancelled()) return;
        // The task runs only while the adapter stands: Qt drops it with the adapter.
        mailbox->post([self, seq, files = std::move(files), last_dir, error, left_out = std::move(left_out)] {
            self->_on_walk_done(seq, files, last_dir, error, left_out);
        });
    };
    if (_walks->start("folder-walk", body)) return;
    // No thread to be had: the listener's add is walked here rather than lost.
    log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ",
             "no worker for the folder walk; walking on the GUI thread");
    QStringList files;
    QString last_dir, error;
    WalkLeftOut left_out;
    walk(CancelToken(), files, last_dir, error, left_out);
    // Called directly, as this already is the GUI thread; from here on the result is treated like
    // a worker's.
    _on_walk_done(seq, files, last_dir, error, left_out);
}

void PlaylistsViewAdapter::_on_walk_done(std::uint64_t seq, const QStringList& files, const QString& last_dir,
                                         const QString& error, const WalkLeftOut& left_out) {
    // Accepts only the result of the walk now under way; anything else would remove the wrong add
    // from the queue.
    if (!_walking || seq != _walk_seq || _adds.empty()) return;
    // The add leaves the queue and the walking mark is cleared before any callback runs. If a
    // callback queues another add, that one can start at once, and the call at the end then finds
    // a walk running and returns.
    const PendingAdd add = std::move(_adds.front());
    _adds.pop_front();
    _walking = false;
    if (!left_out.empty()) {
        log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ", left_out.describe() + "; not added");
        try {
            // Paths left out do not stop the add: the files that were found are still sent below,
            // even when showing the notice throws.
            if (on_left_out) on_left_out(left_out.count, left_out.names, left_out.whys);
        } catch (const std::exception& e) {
            log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ",
                     std::string("what was not added could not be shown: ") + e.what());
        }
    }
    if (!error.isEmpty()) {
        log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ", "files not added: " + error.toStdString());
    } else if (!files.isEmpty()) {
        try {
            _send_add(add, files, last_dir);
        } catch (const std::exception& e) {
            // Caught so that the next add still gets its turn at the end.
            log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ", std::string("files not added: ") + e.what());
        }
    }
    // Reached after success, after a reported failure and when nothing was found, so one add
    // cannot block those waiting behind it.
    _start_next_walk();
}

void PlaylistsViewAdapter::_send_add(const PendingAdd& add, const QStringList& files, const QString& last_dir) {
    if (!add.is_drop) {
        // A dialog's add uses the folder fixed at its choice; the last_dir parameter matters only
        // for drops.
        router->request_add_tracks(add.pid, files, add.last_dir);
        return;
    }
    try {
        // Sent before the tracks, so the playlist that received the drop is made active first.
        router->request_set_active(add.pid);
    } catch (...) {
        // The tracks still go to the playlist that received the drop.
    }
    router->request_add_tracks(add.pid, files, last_dir);
}

// ---------------------------------------------------------------- playlists

void PlaylistsViewAdapter::_rename_playlist(const QVariant& pid) {
    // Playlist 0 keeps its name, however its id is written.
    const std::int64_t p = payload::to_int_or(pid, 0);
    if (p == 0) return;
    const std::optional<QString> old = view->get_tab_name_by_pid(p);
    // An unknown playlist or one without a name gets no dialog.
    if (!old || old->isEmpty()) return;
    if (_dialog(QStringLiteral("rename")).raise_open()) return;
    auto* dlg = new BaseDialog(QCoreApplication::translate("PlaylistsWidget", "Rename Playlist"),
                               QStringLiteral("input_text_dialog"), parent_of(_owner));
    dlg->lineEdit_name->setText(*old);
    dlg->lineEdit_name->selectAll();
    // Carries the id, not the tab's position, so tabs moved while the dialog is open do not change
    // which playlist is renamed.
    _open_dialog(QStringLiteral("rename"), dlg, [this, p, dlg](int result) {
        if (result == QDialog::Accepted) _rename_as_typed(p, *dlg);
    });
}

void PlaylistsViewAdapter::_rename_as_typed(std::int64_t p, const BaseDialog& dlg) {
    const QString fresh = dlg.lineEdit_name->text().trimmed();
    // A blank entry leaves the old name.
    if (fresh.isEmpty()) return;
    router->request_rename_playlist(p, fresh);
}

void PlaylistsViewAdapter::_close_playlist(const QVariantMap& args) {
    // Without a playlist (the main window's menu sends none) the active one is meant.
    const std::int64_t pid = args.contains(QStringLiteral("PID"))
                                 ? payload::to_int_or(args.value(QStringLiteral("PID")), 0)
                                 : _active_pid();
    // Playlist 0 is not removed; an id that does not convert falls back to 0 and so removes
    // nothing either.
    if (pid == 0) return;
    router->request_remove_playlist(pid);
}

void PlaylistsViewAdapter::_close_tabs_right(const QVariantMap& args) {
    MultiPlaylistsWidget* tabs = _owner.playlist_tabs();
    if (!tabs) return;
    const std::int64_t from = args.contains(QStringLiteral("PID"))
                                  ? payload::to_int_or(args.value(QStringLiteral("PID")), 0)
                                  : _active_pid();
    // A copy of the tab order, so the loop is not disturbed when tabs disappear. With tabs 0, 4,
    // 7, 2 and the command given on 4, playlists 7 and 2 are removed.
    const QStringList ids = tabs->tab_playlist_ids();
    const qsizetype at = ids.indexOf(QString::number(from));
    // If the starting tab is not among them, "to the right" has no meaning and nothing is closed.
    if (at < 0) return;
    for (qsizetype i = at + 1; i < ids.size(); ++i) {
        bool ok = false;
        const std::int64_t pid = ids[i].toLongLong(&ok);
        // Playlist 0 is skipped even when it lies to the right.
        if (ok && pid != 0) router->request_remove_playlist(pid);
    }
}

void PlaylistsViewAdapter::_clear_playlist_media_cache(std::int64_t pid) {
    if (_dialog(QStringLiteral("clear_cache")).raise_open()) return;
    auto* dlg = new ChoiceDialog(parent_of(_owner), menu_tr("Clear playlist cache"),
                                 menu_tr("Delete cached audio for every online chapter in this playlist?"),
                                 {{QStringLiteral("cancel"), menu_tr("Cancel")}, {QStringLiteral("clear"), menu_tr("Clear")}},
                                 QStringLiteral("cancel"));
    _open_dialog(QStringLiteral("clear_cache"), dlg, [this, pid, dlg](int) {
        // The choice decides, not the dialog's result: closing it without a choice leaves the
        // optional empty, which differs from "clear", and nothing is deleted.
        if (dlg->choice != std::optional<QString>(QStringLiteral("clear"))) return;
        router->request_clear_media_cache(pid);
    });
}

void PlaylistsViewAdapter::_on_media_cache_cleared(std::int64_t, std::int64_t entries, std::int64_t removed_bytes) {
    // The {size:.1f} mark is plain text replaced here, so translations must keep it letter for
    // letter. The size is in units of 1048576 bytes with one decimal: 5242880 bytes show as 5.0.
    const QString text = count_text(entries, [](int n) {
                             return QCoreApplication::translate(
                                 "MainWindowMenu", "Playlist cache cleared: %n files, {size:.1f} MB", nullptr, n);
                         }).replace(QStringLiteral("{size:.1f}"),
                                      QString::number(static_cast<double>(removed_bytes) / 1048576.0, 'f', 1));
    if (WaveWidget* wave = _owner.wave_widget()) wave->show_message(text, QStringLiteral("info"), 1800, false, false, false, true);
}

bool PlaylistsViewAdapter::_cmd_track_open_folder(const QVariantMap& args) {
    const QVariant first = first_or_none(args.value(QStringLiteral("PATHS")));
    if (counts_as_empty(first) || first.typeId() != QMetaType::QString) return false;
    QString path = first.toString();
    // Only the own home is expanded: "~/Music" becomes the home path plus "/Music", while "~name"
    // stays as written.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) path = QDir::homePath() + path.mid(1);
    QFileInfo info(path);
    // Links are resolved, so a linked track opens the folder that really holds the file. The
    // canonical path is empty for something that does not exist; the absolute path then takes its
    // place.
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) resolved = info.absoluteFilePath();
    const QFileInfo r(resolved);
    // A file leads to its folder, a folder to itself. A path that no longer exists stays as it is
    // and is refused by the test below.
    const QString target = r.exists() && r.isFile() ? r.absolutePath() : resolved;
    const QFileInfo t(target);
    if (!t.exists() || !t.isDir()) return false;
    // The system's own file manager, through the desktop's URL handling; never a shell.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(target));
}

void PlaylistsViewAdapter::_cmd_move_tracks(const QVariantMap& args) {
    // All moved tracks are taken to come from the first playlist listed. A missing source or
    // destination falls back to 0.
    const std::int64_t pid = payload::to_int_or(first_or_none(args.value(QStringLiteral("PIDS"))), 0);
    const QVariant tids = args.value(QStringLiteral("TIDS"));
    const std::int64_t dest = payload::to_int_or(args.value(QStringLiteral("DEST")), 0);
    if (pid < 0) return;
    // The router gets a list even when no tracks were named.
    router->request_move_tracks(pid, counts_as_empty(tids) ? QVariant(QVariantList{}) : tids, dest);
}

// ---------------------------------------------------------------- files

void PlaylistsViewAdapter::_open_playlist_dialog() {
    if (_dialog(QStringLiteral("open")).raise_open()) return;
    auto* dlg = new QFileDialog(parent_of(_owner), adapter_tr("Open playlist"), QString(),
                                QStringLiteral("Playlists (*.m3u *.m3u8 *.pls *.xspf *.cue);;All Files (*)"));
    prepare_file_dialog(*dlg);
    dlg->setFileMode(QFileDialog::ExistingFile);
    _open_dialog(QStringLiteral("open"), dlg, [this, dlg](int result) {
        if (result == QDialog::Accepted) _open_chosen_playlist(*dlg);
    });
}

void PlaylistsViewAdapter::_open_chosen_playlist(const QFileDialog& dlg) {
    const QString path = dlg.selectedFiles().value(0);
    if (path.isEmpty()) return;
    // Drops only the last extension: "mix.v2.m3u8" gives "mix.v2". A file named just ".m3u" has no
    // base name and gets the default.
    QString name = QFileInfo(path).completeBaseName();
    if (name.isEmpty()) name = QStringLiteral("Playlist");
    // One request makes the playlist and fills it, so no other new playlist can take its entries.
    router->request_import_playlist_file(name, path, QString());
}

// The common end of the refused imports: the reason goes to the log in any case and to the wave
// widget when the window has one.
void PlaylistsViewAdapter::_show_import_failure(const QString& path, const QString& reason) {
    const QString text = adapter_tr("Import '%1' failed - %2").arg(path, reason);
    log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ", text.toStdString());
    if (WaveWidget* wave = _owner.wave_widget()) wave->show_message(text, QStringLiteral("error"), 1500, false, false);
}

void PlaylistsViewAdapter::_import_state_dialog() {
    if (_dialog(QStringLiteral("import")).raise_open()) return;
    auto* dlg = new QFileDialog(parent_of(_owner), adapter_tr("Import all playlists"), QString(),
                                QStringLiteral("Vantoli state (*.vantoli.json);;All Files (*)"));
    prepare_file_dialog(*dlg);
    dlg->setFileMode(QFileDialog::ExistingFile);
    _open_dialog(QStringLiteral("import"), dlg, [this, dlg](int result) {
        if (result == QDialog::Accepted) _import_chosen_state(*dlg);
    });
}

void PlaylistsViewAdapter::_import_chosen_state(const QFileDialog& dlg) {
    const QString path = dlg.selectedFiles().value(0);
    if (path.isEmpty()) return;
    const QFileInfo info(path);
    // Asked first, so a folder gets its own reason instead of a read error.
    if (info.isDir()) return _show_import_failure(path, adapter_tr("it is a folder"));
    // Read on the GUI thread: a file the service could not take anyway is refused unread.
    if (info.size() > MAX_IMPORT_FILE_BYTES)
        return _show_import_failure(path, adapter_tr("the file is larger than 512 MiB"));
    QByteArray bytes;
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return _show_import_failure(path, f.errorString());
        // Asks for one byte more than allowed, so a file that grew after the size test, or whose
        // reported size was too small, is noticed without reading all of it.
        bytes = f.read(MAX_IMPORT_FILE_BYTES + 1);
        // The read returns whatever it got, so a failure halfway shows only in the file's error
        // state.
        if (f.error() != QFileDevice::NoError) return _show_import_failure(path, f.errorString());
        if (bytes.size() > MAX_IMPORT_FILE_BYTES)
            return _show_import_failure(path, adapter_tr("the file is larger than 512 MiB"));
    }
    try {
        router->request_import_state_bytes(bytes);
        // Asked for after the import request, so that the window is given the state as it is once
        // the import has been taken.
        router->request_initial_state();
    } catch (const std::exception& e) {
        _show_import_failure(path, QString::fromUtf8(e.what()));
    }
}

void PlaylistsViewAdapter::_export_dialog(const QVariantMap& args) {
    // A PID that is given is converted without a fallback; only a missing one means the active
    // playlist.
    const std::int64_t pid = args.contains(QStringLiteral("PID"))
                                 ? payload::to_int(args.value(QStringLiteral("PID")))
                                 : _active_pid();
    if (pid < 0) return;
    if (_dialog(QStringLiteral("export")).raise_open()) return;
    // The subclass adds the extension before Qt asks about replacing a file.
    auto* dlg = new PlaylistSaveDialog(
        parent_of(_owner), adapter_tr("Export playlist"), QString(),
        QStringLiteral("M3U (*.m3u);;M3U8 (*.m3u8);;PLS (*.pls);;XSPF (*.xspf);;CUE (*.cue);;All Files (*)"));
    prepare_file_dialog(*dlg);
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    // The playlist's own name, with the first filter's extension: Qt's dialog changes the
    // extension as the listener changes the filter.
    dlg->selectFile(playlist_file_base_name(view->get_tab_name_by_pid(pid).value_or(QString())) +
                    QStringLiteral(".m3u"));
    _open_dialog(QStringLiteral("export"), dlg, [this, pid, dlg](int result) {
        if (result == QDialog::Accepted) _export_to_chosen(pid, *dlg);
    });
}

void PlaylistsViewAdapter::_export_to_chosen(std::int64_t pid, const QFileDialog& dlg) {
    // The dialog has added the extension already; a dialog that hands back the typed name all
    // the same gets it here.
    const QString path = with_playlist_extension(dlg.selectedFiles().value(0), dlg.selectedNameFilter());
    if (path.isEmpty()) return;
    // A typed playlist extension wins; otherwise the chosen filter tells.
    QString fmt = extension_of(path);
    // A file called "Vol. 1" under "All Files" has no known extension and no filter to go by, so
    // it is written as m3u8 under its own name.
    if (!playlist_formats().contains(fmt)) fmt = format_of_filter(dlg.selectedNameFilter());
    if (fmt.isEmpty()) fmt = QStringLiteral("m3u8");
    // Both kinds of export draw from this counter and share the pending table, so their answers
    // cannot be mixed up. The path waits there because the router is told only the format and the
    // id.
    const std::int64_t corr = _export_corr++;
    _export_pending.insert(corr, path);
    router->request_export_playlist(pid, fmt, corr);
}

void PlaylistsViewAdapter::_export_all_dialog() {
    if (_dialog(QStringLiteral("export_all")).raise_open()) return;
    auto* dlg = new QFileDialog(parent_of(_owner), adapter_tr("Export all playlists"), QString(),
                                QStringLiteral("Vantoli state (*.vantoli.json);;All Files (*)"));
    prepare_file_dialog(*dlg);
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    _open_dialog(QStringLiteral("export_all"), dlg, [this, dlg](int result) {
        if (result == QDialog::Accepted) _export_all_to_chosen(*dlg);
    });
}

void PlaylistsViewAdapter::_export_all_to_chosen(const QFileDialog& dlg) {
    QString path = dlg.selectedFiles().value(0);
    if (path.isEmpty()) return;
    // The double extension is matched in any case and added whole when absent: "backup" becomes
    // "backup.vantoli.json", "Backup.Vantoli.JSON" stays.
    if (!path.toLower().endsWith(QLatin1String(".vantoli.json"))) path += QStringLiteral(".vantoli.json");
    const std::int64_t corr = _export_corr++;
    _export_pending.insert(corr, path);
    const std::int64_t active = _active_pid();
    // The "state" format marks this as the export of everything. A playlist id goes along all the
    // same, with a negative one replaced by 0.
    router->request_export_playlist(active >= 0 ? active : 0, QStringLiteral("state"), corr);
}

void PlaylistsViewAdapter::_show_export_failure(const QString& path) {
    log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ", "export to " + path.toStdString() + " failed");
    // Uses a dialog kind of its own, so the box does not compete with an open export dialog.
    show_warning_box(_dialog(QStringLiteral("export_failure")), this, parent_of(_owner), adapter_tr("Export failed"),
                     adapter_tr("Failed to write: ") + path, _logger);
}

void PlaylistsViewAdapter::on_playlist_export(std::int64_t, const QString&, const QString&, const QByteArray& blob,
                                              std::int64_t corr_id) {
    // Removes the entry, so a second answer with the same id writes nothing.
    const QString path = _export_pending.take(corr_id);
    if (path.isEmpty()) return;  // not this adapter's export, or written already
    // No bytes: the playlist is gone. The file keeps what it held.
    if (blob.isEmpty()) return _show_export_failure(path);
    // Written beside the file and put in its place only when whole, so a failed write keeps the
    // old file. A folder that vanished meanwhile is not made again behind the listener's back.
    std::optional<AtomicFileWriter> out;
    try {
        out.emplace(std::filesystem::path(QFile::encodeName(path).toStdString()), MissingFolder::Fail);
        out->write(blob);
        // Until this call the old file is untouched; a failure in the write above leaves it as it
        // was.
        out->commit();
    } catch (const std::exception& e) {
        log_line(_logger, LogLevel::Warning, "PlaylistsViewAdapter: ", e.what());
        // Only the folder's sync failed: the file holds the export, as the log says.
        if (!out || !out->replaced()) _show_export_failure(path);
    }
}

// ---------------------------------------------------------------- dialog opening

DialogKind& PlaylistsViewAdapter::_dialog(const QString& kind) { return _dialogs[kind]; }

// Leads every dialog of this adapter through its kind's entry. Callers have already made sure that
// none of the kind is open, by raise_open or, for the add dialogs, by _may_open_add_dialog.
void PlaylistsViewAdapter::_open_dialog(const QString& kind, QDialog* dialog, std::function<void(int)> answered) {
    _dialog(kind).open(dialog, this, _logger, std::move(answered));
}

bool PlaylistsViewAdapter::_may_ask_for_add_dialog(const QString& kind) {
    // One of the kind open: it comes to the front. One asked for: its answer opens it, unless
    // the question is old enough to count as lost, when it is asked again.
    if (_dialog(kind).raise_open()) return false;
    // Stamps are kept per kind, so a pending question for files does not hold back one for a
    // folder.
    const auto asked = _add_dialog_asked.find(kind);
    if (asked != _add_dialog_asked.end() && !asked->hasExpired(ADD_DIALOG_ANSWER_LOST_MS)) return false;
    QElapsedTimer now;
    now.start();
    // Replaces an expired stamp, so the waiting time starts anew with the repeated question.
    _add_dialog_asked.insert(kind, now);
    return true;
}

bool PlaylistsViewAdapter::_may_open_add_dialog(const QString& kind) {
    // Cleared on any answer, even one that opens nothing, so the next command is free to ask again
    // at once.
    _add_dialog_asked.remove(kind);
    // A second answer (to a question asked again) finds the first one's dialog open.
    return !_dialog(kind).is_open();
}

}  // namespace vantoli
