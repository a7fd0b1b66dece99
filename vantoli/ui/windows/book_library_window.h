#pragma once

// The online book library window: the catalogue as a tree by author, the selected book's cover
// and facts, and its actions (add to the current or a new playlist, download into a folder, with
// a progress dialog). Closing hides it; it keeps its state for the next showing. What the
// listener asks for leaves as commands on `request_signal`.

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "vantoli/domain/book_library_models.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vantoli {

class BookLibraryWindow : public QWidget {
    Q_OBJECT
public:
    explicit BookLibraryWindow(const QVariant& books = QVariant(), QWidget* parent = nullptr);

    // Book dictionaries; an entry that does not convert is left out. Forgets the selection.
    void set_books(const QVariant& raw_books);
    void on_cover_ready(std::int64_t book_uid, const QString& cache_path);
    void on_book_download_started(std::int64_t book_uid, std::int64_t total);
    void on_book_download_progress(std::int64_t book_uid, std::int64_t done, std::int64_t total, const QString& phase,
                                   const QVariantMap& details);
    void on_book_download_done(std::int64_t book_uid, const QString& playlist_name);
    void on_book_download_failed(std::int64_t book_uid, const QString& message);
    void on_book_download_canceled(std::int64_t book_uid);
    void on_service_error(const QString& message);

    // Selects the book of this uid in the tree; false when there is none.
    bool select_book(std::int64_t uid);

    QTreeWidget* tree() const { return _tree; }
    QLabel* cover_label() const { return _cover; }
    QPushButton* add_current_button() const { return _add_current; }
    QPushButton* add_new_button() const { return _add_new; }
    QPushButton* download_button() const { return _download; }
    QCheckBox* close_on_add_box() const { return _close_on_add; }
    QDialog* progress_dialog() const { return _progress; }
    std::optional<std::int64_t> running_download() const { return _running; }
    const QList<BookItem>& books() const { return _books; }

Q_SIGNALS:
    void request_signal(const QString& cmd, const QVariantMap& args);

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void _rebuild_tree();
    void _on_selection();
    const BookItem* _selected() const;
    void _emit_for_selected(const char* cmd, bool then_close);
    void _close_progress();

    QList<BookItem> _books;
    std::optional<std::int64_t> _selected_uid;
    std::optional<std::int64_t> _running;
    QTreeWidget* _tree;
    QLabel* _cover;
    QLabel* _facts;
    QPushButton* _add_current;
    QPushButton* _add_new;
    QPushButton* _download;
    QCheckBox* _close_on_add;
    QPointer<QDialog> _progress;
    QLabel* _progress_phase = nullptr;
    QLabel* _progress_line1 = nullptr;
    QLabel* _progress_line2 = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QPushButton* _progress_cancel = nullptr;
};

}  // namespace vantoli
