#pragma once

// The online book library window: the catalogue as a two-level tree grouped by author or by genre,
// filtered while the listener types, the chosen book's facts, page link, description and a
// cross-fading cover, and its commands (add to the current or a new playlist, download into a
// folder under a progress dialog that can cancel). Closing hides it; the same window, with its
// catalogue, grouping, search text and chosen book, comes back on the next showing. What the
// listener asks for leaves as commands on `request_signal`; the window waits for no answer.
//
// Text from the catalogue and from the service is shown as plain text; only the page link (built
// here, for http and https addresses only) and the description browser (which loads nothing and
// opens links through open_web_link) render markup.

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/domain/book_catalogue.h"
#include "vantoli/domain/book_library_models.h"
#include "vantoli/ui/background_load.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/widgets/loopless_dialog.h"
#include "vantoli/ui/windows/base_window.h"

class QLabel;
class QTreeWidgetItem;

namespace vantoli {

class BookLibraryWindow : public BaseWindow {
    Q_OBJECT
public:
    // Width over height of a cover, for a cover label that has no usable size yet.
    static constexpr double DEFAULT_COVER_ASPECT = 0.737;

    explicit BookLibraryWindow(QList<BookItem> books = {}, QWidget* parent = nullptr);

    // Where the window reports what it refuses (a link that is no web address) and a failure box
    // it could not show.
    void set_logger(LoggerPtr logger);

    // The service's catalogue as a snapshot carries it (shared, not copied), or a list of
    // catalogue entry maps, of which an entry that does not convert is left out. The first book
    // of the rebuilt tree becomes the chosen one.
    void set_books(const QVariant& raw_books);
    // Reads the cover off the GUI thread; it is shown once read, while the book is still the one
    // shown and no newer cover was asked for.
    void on_cover_ready(std::int64_t book_uid, const QString& cache_path);
    void on_book_download_started(std::int64_t book_uid, std::int64_t total);
    void on_book_download_progress(std::int64_t book_uid, std::int64_t done, std::int64_t total, const QString& phase,
                                   const QVariantMap& details = {});
    void on_book_download_done(std::int64_t book_uid, const QString& playlist_name);
    void on_book_download_failed(std::int64_t book_uid, const QString& message);
    void on_book_download_canceled(std::int64_t book_uid);
    // The window shows none of the service's errors (a refused catalogue has its own notice).
    void on_service_error(const QString& message);
    // Says, above the books, why the catalogue the service refused is not the one shown (its
    // map as the snapshot names it); an empty map takes the notice away.
    void show_catalogue_refusal(const QVariantMap& refusal);

    // Rebuilds the tree; any mode but "genres" groups by author.
    void _populate_tree(const QString& mode);
    QTreeWidgetItem* _find_first_book_item() const;
    void _on_mode_changed(int idx);
    void _on_search_changed(const QString& text);
    void _on_tree_selection_changed();
    // The trimmed text of `value`, or "Not provided" when that is empty (or the value is missing,
    // false or 0).
    static QString _display_value(const QVariant& value);

    void _set_active_book(const std::optional<BookItem>& book);
    void _apply_empty_state();
    QSize _cover_target_size() const;
    QPixmap _scale_cover_pixmap(const QPixmap& pm) const;
    void _set_cover_pixmap(const QPixmap& pm, bool animate);

    void _add_to_current();
    void _add_to_new();
    void _download_to_new();
    void _download_cancel();

    bool eventFilter(QObject* obj, QEvent* event) override;

    // The cover's unscaled source, the image key and label size it was last scaled for.
    using ScaledCoverKey = std::tuple<qint64, int, int>;

    // The catalogue shown, never null; a book is read out of it as the tree or the details need.
    BookCatalogueRef _books = BookCatalogue::empty();
    std::optional<BookItem> _active_book;
    QPixmap _cover_source_pm;
    std::unique_ptr<BackgroundLoad> _cover_loads;
    std::optional<ScaledCoverKey> _cover_last_scaled_key;
    QLabel* label_cover = nullptr;
    // The progress dialog of the tracked download. Guarded: an end event or a press of its
    // Cancel may close it between two events of the download.
    QPointer<BaseDialog> _dl_dlg;
    std::int64_t _dl_uid = 0;
    // The failure box: one, shown without a loop; a failure that comes while it is up joins it.
    DialogKind _failure_box;
    LoggerPtr _logger;

Q_SIGNALS:
    void request_signal(const QString& cmd, const QVariantMap& args);

private:
    void _ensure_fade_cover_label();
    void _init_translatable_labels();
    void _wire_signals();
    QString _current_mode() const;
    void _emit_book_command(const char* cmd, bool then_close);
    void _show_page_link(const QString& page_url);
    ScaledCoverKey _scaled_key() const;
    // Ends tracking; the tracked dialog is closed and deleted when `close_dialog`.
    void _end_tracking(bool close_dialog);
    // The lower-case search text of each book of `_books`, in the same order, made by the first
    // search of a catalogue: a keystroke then costs one substring search per book.
    void _index_books();

    std::vector<QString> _haystacks;
    // The indices of `_books` in title order (ties in catalogue order), made by the first tree of
    // a catalogue: each group's books then come out sorted, with no sort at each keystroke.
    std::vector<int> _title_order;
    // The item data of each book's row, by index into `_books`, made by the first tree that shows
    // the book; the uid it was made for tells a stale one.
    struct BookRowData {
        std::int64_t uid = 0;
        QVariant value;
    };
    std::vector<BookRowData> _book_row_data;
    QLabel* _refusal_label = nullptr;
};

}  // namespace vantoli
