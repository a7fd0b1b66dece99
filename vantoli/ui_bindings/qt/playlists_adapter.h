#pragma once

// The playlist commands of the desktop window: activation, adding files, folders, addresses and
// drops, new, rename, close and clear, sorting, removing and moving tracks, repeat and play
// order, search, the playlist cache, opening playlist files, importing and exporting. Commands
// become requests of the playlists router; the add dialogs open only when the playlist's last
// folder has come back, and exports are written when their bytes come back, each answer matched
// by its own correlation id. Everything runs on the GUI thread; nothing waits for an answer, and no
// dialog runs a loop of its own: each opens and returns, its answer handled once it closes, one
// dialog of a kind at a time.

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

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
// a folder gives the media files below it (its own files in the order the file system lists
// them, then its subfolders', the last-listed first; with `recursive` false, its own files
// only). Links inside a folder are not followed. A folder that is gone or denies access is
// skipped; any other failure to list one ends the walk (IoError). Names that are no valid text
// in the file system's encoding are left out: no path could name them again.
QStringList collect_audio_files(const QStringList& paths, bool recursive = true);

// The folder a set of added files came from: the longest common parent of their folders, else
// the first file's folder, else "".
QString common_add_dir(const QStringList& files);

class PlaylistsViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    // A playlist file to import larger than this is refused unread.
    static constexpr qint64 MAX_IMPORT_FILE_BYTES = qint64(512) * 1024 * 1024;
    // An add dialog's last-folder question unanswered this long counts as lost: the command asks
    // again instead of waiting for it (the service answers within milliseconds).
    static constexpr qint64 ADD_DIALOG_ANSWER_LOST_MS = 5000;

    PlaylistsViewAdapter(std::shared_ptr<PlaylistsAbstractView> abstract_view, DesktopViewOwner& owner);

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
