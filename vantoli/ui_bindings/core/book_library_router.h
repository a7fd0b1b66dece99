#pragma once

// The online book library's router: the book library window's requests go to the book library
// service; the catalogue, covers and the course of each book download come back to the book
// library view. Besides forwarding it remembers one value, the last download folder, which the
// desktop adapter reads at once when it opens its folder dialog.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class BookLibraryUIRouter : public DomainRouter {
public:
    explicit BookLibraryUIRouter(std::shared_ptr<BookLibraryView> view);

    bool op_filter(std::int64_t op) const override;
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

    // The last download folder heard of (from a catalogue snapshot or an answer to
    // request_last_download_dir); empty before any. Neither posts nor waits.
    QString get_last_download_dir() const { return _last_download_dir; }

    // Ids are whole numbers (none, 0 and "" give 0) and texts are any value's text form (none,
    // 0 and "" give ""); an id that does not convert throws ValueError or TypeError, and
    // nothing is posted.
    void request_last_download_dir();
    void request_cover(const UiArg& book_uid);
    void request_download(const UiArg& book_uid, const UiArg& dest_dir);
    void request_cancel_download(const UiArg& book_uid);
    void request_add_to_new_playlist(const UiArg& book_uid);
    void request_add_to_playlist(const UiArg& book_uid, const UiArg& playlist_id);

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;
    void _on_state(const QVariant& pl);

    std::shared_ptr<BookLibraryView> _view;
    QString _last_download_dir;
    QVariantMap _refusal;  // the last refusal passed to the view
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
