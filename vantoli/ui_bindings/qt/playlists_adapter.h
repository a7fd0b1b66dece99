#pragma once

// The playlist commands of the desktop window: activation, adding files, folders, addresses and
// drops, new, rename, close and clear, sorting, removing and moving tracks, repeat and play
// order, search, the playlist cache, opening playlist files, importing and exporting. Commands
// become requests of the playlists router; the add dialogs open only when the playlist's last
// folder has come back, and exports are written when their bytes come back, each answer matched
// by its own correlation id. Everything runs on the GUI thread; nothing waits for an answer, and no
// dialog runs a loop of its own: each opens and returns, its answer handled once it closes, one
// dialog of a kind at a time. Only the files of an add are collected from the disk on a worker,
// one add after the other, and sent in the order the adds were made.

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/task_group.h"
#include "vantoli/domain/folder_walk.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui/widgets/loopless_dialog.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

class QDialog;
class QFileDialog;

namespace vantoli {

class BaseDialog;
class DesktopViewOwner;
class PlaylistsAbstractView;

// The audio and playlist files among `paths`: a file with a media extension is taken as given,
// a folder gives the media files below it as `walk_media_folder` finds them (natural order, its
// own files before its subfolders'; with `recursive` false, its own files only; links to files
// taken, links to folders not entered). A named path that is not there, and whatever a walk finds
// but cannot open, goes to `left_out` when given; a folder that vanished is skipped; any other
// failure to list one ends the walk (IoError). It reads the disk: the adapter runs it on a worker.
QStringList collect_audio_files(const QStringList& paths, bool recursive = true,
                                const CancelToken& cancel = CancelToken(), WalkLeftOut* left_out = nullptr);

// The folder a set of added files came from: the longest common parent of their folders, else
// the first file's folder, else "".
QString common_add_dir(const QStringList& files);

// A playlist's name as the name of a file to save it in: the characters no file name may hold
// on the systems it may be carried to (/ \ : * ? " < > |, control characters) as "_", no
// leading dot, no trailing dot or blank, at most 200 bytes, a device name of those systems
// (CON, NUL, COM1 ...) followed by "_"; "Playlist" when nothing is left.
QString playlist_file_base_name(const QString& playlist_name);

// The path a playlist is saved to: as chosen when its name ends in a playlist extension (.m3u,
// .m3u8, .pls, .xspf, .cue, any letter case), else with the extension of the save filter chosen;
// with "All Files (*)", as chosen when the name has an extension of its own, else with ".m3u8"
// (the format then written).
QString with_playlist_extension(const QString& path, const QString& name_filter);

class PlaylistsViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    // How the files of an add are collected; `collect_audio_files` unless a test gives its own.
    // It runs on a worker ("folder-walk"), so it touches nothing but its arguments.
    using FileCollector = std::function<QStringList(const QStringList& paths, bool recursive,
                                                    const CancelToken& cancel, WalkLeftOut& left_out)>;

    // A playlist file to import larger than this is refused unread.
    static constexpr qint64 MAX_IMPORT_FILE_BYTES = qint64(512) * 1024 * 1024;
    // An add dialog's last-folder question unanswered this long counts as lost: the command asks
    // again instead of waiting for it (the service answers within milliseconds).
    static constexpr qint64 ADD_DIALOG_ANSWER_LOST_MS = 5000;

    PlaylistsViewAdapter(std::shared_ptr<PlaylistsAbstractView> abstract_view, DesktopViewOwner& owner);
    // Cancels a walk under way; what it finds is never sent.
    ~PlaylistsViewAdapter() override;

    DesktopViewOwner& _owner;
    std::shared_ptr<PlaylistsAbstractView> view;
    std::shared_ptr<PlaylistsUIRouter> router;

    QHash<std::int64_t, QString> _export_pending;
    std::int64_t _export_corr = 1;
    QHash<std::int64_t, QString> _pending_open_dialog;
    std::int64_t _last_dir_corr = 1000;

    std::int64_t _active_pid();
    void _on_last_add_dir(std::int64_t pid, const QString& path, std::int64_t corr_id);
    void on_playlist_export(std::int64_t pid, const QString& fmt, const QString& name, const QByteArray& blob,
                            std::int64_t corr_id);
    void _on_media_cache_cleared(std::int64_t pid, std::int64_t entries, std::int64_t removed_bytes);
    static QStringList _collect_audio_files(const QStringList& paths, bool recursive = true) {
        return collect_audio_files(paths, recursive);
    }

    FileCollector collect_files = [](const QStringList& paths, bool recursive, const CancelToken& cancel,
                                     WalkLeftOut& left_out) {
        return collect_audio_files(paths, recursive, cancel, &left_out);
    };
    // Tells the listener what an add could not open (the count, the first names and why); once
    // per add, after its walk, whether or not anything else was added.
    std::function<void(std::int64_t count, const QStringList& names, const std::vector<LeftOutWhy>& whys)> on_left_out;
    // Adds whose files are being collected or wait their turn.
    std::size_t _adds_pending() const { return _adds.size(); }

private:
    void _set_active(const QVariant& pid);
    void _set_repeat_mode(std::int64_t mode);
    void _set_play_order(std::int64_t mode);
    void _request_last_add_dir_and_open(std::int64_t pid, const QString& kind);
    void _open_files_dialog(const QString& start_dir);
    void _open_folder_dialog(const QString& start_dir);
    void _playlist_add_url_dialog();
    void _rename_playlist(const QVariant& pid);
    bool _cmd_track_open_folder(const QVariantMap& args);
    void _cmd_move_tracks(const QVariantMap& args);
    void _playlist_add_files_by_drop(const QVariantMap& args);
    void _close_playlist(const QVariantMap& args);
    void _close_tabs_right(const QVariantMap& args);
    void _clear_playlist_media_cache(std::int64_t pid);
    void _open_playlist_dialog();
    void _import_state_dialog();
    void _export_dialog(const QVariantMap& args);
    void _export_all_dialog();
    void _show_import_failure(const QString& path, const QString& reason);
    void _show_export_failure(const QString& path);

    // The files of the add dialogs and of drops are collected on a worker, one add after the
    // other, and sent in the order the adds were made; the GUI thread never waits for the disk.
    struct PendingAdd {
        std::int64_t pid = 0;
        QStringList paths;
        bool recursive = true;
        bool is_drop = false;  // activates its playlist first, and its files give the last folder
        QString last_dir;      // the last folder when no drop
    };
    struct WalkMailbox;
    void _add_collected(PendingAdd add);
    void _start_next_walk();
    void _on_walk_done(std::uint64_t seq, const QStringList& files, const QString& last_dir, const QString& error,
                       const WalkLeftOut& left_out);
    void _send_add(const PendingAdd& add, const QStringList& files, const QString& last_dir);

    std::deque<PendingAdd> _adds;  // the front one is walked
    bool _walking = false;
    std::uint64_t _walk_seq = 0;
    std::shared_ptr<WalkMailbox> _walk_mailbox;
    std::unique_ptr<TaskGroup> _walks;

    // What each dialog does with its answer, once it has closed accepted.
    void _add_chosen_files(std::int64_t pid, const QFileDialog& dlg);
    void _add_chosen_folder(std::int64_t pid, const QFileDialog& dlg);
    void _add_typed_url(std::int64_t pid, const BaseDialog& dlg);
    void _rename_as_typed(std::int64_t pid, const BaseDialog& dlg);
    void _open_chosen_playlist(const QFileDialog& dlg);
    void _import_chosen_state(const QFileDialog& dlg);
    void _export_to_chosen(std::int64_t pid, const QFileDialog& dlg);
    void _export_all_to_chosen(const QFileDialog& dlg);

    // The one dialog of each kind ("files", "folder", "url", "rename", ...), opened without a loop.
    DialogKind& _dialog(const QString& kind);
    void _open_dialog(const QString& kind, QDialog* dialog, std::function<void(int result)> answered);
    // Whether an add command may ask for its dialog's folder (none of its kind open or asked for),
    // and whether the answer may open the dialog (none of its kind open).
    bool _may_ask_for_add_dialog(const QString& kind);
    bool _may_open_add_dialog(const QString& kind);

    std::map<QString, DialogKind> _dialogs;
    // When each add kind's question went out, while it is unanswered.
    QHash<QString, QElapsedTimer> _add_dialog_asked;
};

}  // namespace vantoli
