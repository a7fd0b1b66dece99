#pragma once

// The playlists service's router: the interface's playlist and track edits, sorts, exports,
// imports and queries go to the playlists service; its snapshot, differences, progress, sort
// chunks and answers come back as calls on the playlists view. The router keeps no copy of the
// playlists: the snapshot replaces the view's whole state, the differences update it.

#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class PlaylistsUIRouter : public DomainRouter {
public:
    explicit PlaylistsUIRouter(std::shared_ptr<PlaylistsView> view);

    bool op_filter(std::int64_t op) const override;
    // Asks for a full snapshot; every call brings a new one.
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

    // Every request converts its arguments first (ids, indexes and modes to integers, names and
    // folders to text; ValueError or TypeError for one that does not convert, and then nothing is
    // posted) and posts one message to the playlists service.
    void request_add_playlist(const UiArg& name);
    // Creates the playlist `name` and fills it with the entries of the playlist file at `path`, in
    // one request, so the file's entries cannot land in a playlist someone else created meanwhile.
    void request_import_playlist_file(const UiArg& name, const UiArg& path, const UiArg& last_dir = QString());
    void request_rename_playlist(const UiArg& pid, const UiArg& name);
    void request_remove_playlist(const UiArg& pid);
    void request_remove_all_playlist();
    void request_set_active(const UiArg& pid);
    void request_get_last_add_dir(const UiArg& pid, const UiArg& corr_id = 0);
    void request_get_playlist_stats(const UiArg& pid, const UiArg& corr_id = 0);
    void request_rescan_all_tag_metadata(const UiArg& pid, const UiArg& corr_id = 0);
    void request_add_tracks(const UiArg& pid, const UiArg& paths, const UiArg& last_dir = QString());
    void request_remove_tracks(const UiArg& pid, const UiArg& track_ids);
    void request_clear_tracks(const UiArg& pid);
    void request_clear_media_cache(const UiArg& pid);
    void request_move_tracks(const UiArg& pid, const UiArg& moved_track_ids, const UiArg& dest_index);
    // `mode` is the sort command's name ("CMD_SORT_TITLE" and so on); anything else sorts by hand.
    void request_sort(const UiArg& pid, const UiArg& mode);
    void request_export_playlist(const UiArg& pid, const UiArg& fmt = QString(), const UiArg& corr_id = 0);
    void request_import_state_bytes(const UiArg& blob, const UiArg& corr_id = 0);
    void request_set_repeat_mode(const UiArg& mode);
    void request_set_play_order(const UiArg& mode);

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;
    bool _has(PlaylistsView::Op op) const { return ui_values::offers(_view, op); }

    std::shared_ptr<PlaylistsView> _view;
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
