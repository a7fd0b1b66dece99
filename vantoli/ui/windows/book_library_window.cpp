#include "vantoli/ui/windows/book_library_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

QString book_tr(const char* text, const char* disambiguation = nullptr, int n = -1) {
    return QCoreApplication::translate("BookWindow", text, disambiguation, n);
}

constexpr int UID_ROLE = Qt::UserRole + 1;

QVariantMap id_args(std::int64_t uid) { return QVariantMap{{QStringLiteral("ID"), QVariant::fromValue<qlonglong>(uid)}}; }

}  // namespace

BookLibraryWindow::BookLibraryWindow(const QVariant& books, QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("BookLibraryWindow"));
    setWindowTitle(book_tr("Online Book Library"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    _tree = new QTreeWidget(this);
    _tree->setObjectName(QStringLiteral("book_tree"));
    _tree->setHeaderHidden(true);
    _tree->setSelectionMode(QAbstractItemView::SingleSelection);
    _cover = new QLabel(this);
    _cover->setObjectName(QStringLiteral("book_cover_label"));
    _cover->setFixedSize(200, 200);
    _cover->setAlignment(Qt::AlignCenter);
    _cover->setFrameShape(QFrame::StyledPanel);
    _facts = new QLabel(this);
    _facts->setObjectName(QStringLiteral("book_facts_label"));
    _facts->setWordWrap(true);
    _facts->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    _add_current = new QPushButton(book_tr("Add to current playlist"), this);
    _add_current->setObjectName(QStringLiteral("book_add_current_button"));
    _add_new = new QPushButton(book_tr("Add to new playlist"), this);
    _add_new->setObjectName(QStringLiteral("book_add_new_button"));
    _download = new QPushButton(book_tr("Download and add"), this);
    _download->setObjectName(QStringLiteral("book_download_button"));
    _close_on_add = new QCheckBox(book_tr("Close on add"), this);
    _close_on_add->setObjectName(QStringLiteral("book_close_on_add_box"));

    auto* right = new QVBoxLayout();
    right->addWidget(_cover, 0, Qt::AlignHCenter);
    right->addWidget(_facts, 1);
    right->addWidget(_add_current);
    right->addWidget(_add_new);
    right->addWidget(_download);
    right->addWidget(_close_on_add);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(_tree, 1);
    layout->addLayout(right);
    resize(720, 480);

    connect(_tree, &QTreeWidget::itemSelectionChanged, this, &BookLibraryWindow::_on_selection);
    connect(_add_current, &QPushButton::clicked, this, [this] { _emit_for_selected("CMD_BOOK_ADD_TO_CURRENT", true); });
    connect(_add_new, &QPushButton::clicked, this, [this] { _emit_for_selected("CMD_BOOK_ADD_TO_NEW", true); });
    connect(_download, &QPushButton::clicked, this,
            [this] { _emit_for_selected("CMD_BOOK_DOWNLOAD_ADD_TO_NEW", false); });
    set_books(books);
}

void BookLibraryWindow::closeEvent(QCloseEvent* e) {
    // Closing only hides: the next showing finds the tree and selection as they were.
    hide();
    e->ignore();
}

void BookLibraryWindow::set_books(const QVariant& raw_books) {
    _books.clear();
    if (raw_books.isValid() && !raw_books.isNull()) {
        QVariantList list;
        try {
            list = ui_values::to_list(raw_books);
        } catch (...) {
            list.clear();
        }
        for (const QVariant& b : list) {
            try {
                _books << book_from_dict(b);
            } catch (...) {
                // An entry that does not convert is left out.
            }
        }
    }
    _selected_uid.reset();
    _rebuild_tree();
    _on_selection();
}

void BookLibraryWindow::_rebuild_tree() {
    const QSignalBlocker block(_tree);
    _tree->clear();
    std::map<QString, QTreeWidgetItem*> authors;
    for (const BookItem& b : _books) {
        const QString author = b.author.isEmpty() ? book_tr("Unknown author") : b.author;
        auto it = authors.find(author);
        if (it == authors.end()) {
            auto* top = new QTreeWidgetItem(_tree, QStringList{author});
            top->setFlags(top->flags() & ~Qt::ItemIsSelectable);
            it = authors.emplace(author, top).first;
        }
        auto* item = new QTreeWidgetItem(it->second, QStringList{b.title});
        item->setData(0, UID_ROLE, QVariant::fromValue<qlonglong>(b.uid));
    }
    _tree->sortItems(0, Qt::AscendingOrder);
    _tree->expandAll();
}

const BookItem* BookLibraryWindow::_selected() const {
    if (!_selected_uid) return nullptr;
    for (const BookItem& b : _books)
        if (b.uid == *_selected_uid) return &b;
    return nullptr;
}

bool BookLibraryWindow::select_book(std::int64_t uid) {
    QTreeWidgetItemIterator it(_tree);
    for (; *it; ++it) {
        const QVariant v = (*it)->data(0, UID_ROLE);
        if (v.isValid() && v.toLongLong() == uid) {
            _tree->setCurrentItem(*it);
            (*it)->setSelected(true);
            return true;
        }
    }
    return false;
}

void BookLibraryWindow::_on_selection() {
    const QList<QTreeWidgetItem*> sel = _tree->selectedItems();
    const QVariant v = sel.isEmpty() ? QVariant() : sel.first()->data(0, UID_ROLE);
    _selected_uid = v.isValid() ? std::optional<std::int64_t>(v.toLongLong()) : std::nullopt;
    const BookItem* b = _selected();
    const bool has_chapters = b && !b->chapters.isEmpty();
    _add_current->setEnabled(has_chapters);
    _add_new->setEnabled(has_chapters);
    _download->setEnabled(has_chapters);
    _cover->setPixmap(QPixmap());
    _cover->setText(b ? book_tr("No cover") : QString());
    if (!b) {
        _facts->setText(book_tr("Choose a book"));
        return;
    }
    QStringList facts{QStringLiteral("<b>%1</b>").arg(b->title.toHtmlEscaped()), b->author.toHtmlEscaped()};
    if (!b->reader.isEmpty()) facts << book_tr("Read by %1").arg(b->reader.toHtmlEscaped());
    if (!b->duration.isEmpty()) facts << b->duration.toHtmlEscaped();
    facts << book_tr("%n chapter(s)", nullptr, static_cast<int>(b->chapters.size()));
    _facts->setText(facts.join(QStringLiteral("<br>")));
    Q_EMIT request_signal(QStringLiteral("CMD_REQ_BOOK_COVER"), id_args(b->uid));
}

void BookLibraryWindow::_emit_for_selected(const char* cmd, bool then_close) {
    const BookItem* b = _selected();
    if (!b || b->chapters.isEmpty()) return;
    Q_EMIT request_signal(QString::fromLatin1(cmd), id_args(b->uid));
    if (then_close && _close_on_add->isChecked()) close();
}

void BookLibraryWindow::on_cover_ready(std::int64_t book_uid, const QString& cache_path) {
    if (!_selected_uid || *_selected_uid != book_uid || cache_path.isEmpty()) return;
    const QPixmap pm(cache_path);
    if (pm.isNull()) return;
    _cover->setPixmap(pm.scaled(_cover->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void BookLibraryWindow::on_book_download_started(std::int64_t book_uid, std::int64_t) {
    _running = book_uid;
    _close_progress();
    auto* dlg = new QDialog(this);
    dlg->setObjectName(QStringLiteral("book_download_progress"));
    dlg->setWindowTitle(book_tr("Downloading..."));
    dlg->setWindowModality(Qt::ApplicationModal);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    auto* v = new QVBoxLayout(dlg);
    _progress_phase = new QLabel(dlg);
    _progress_line1 = new QLabel(dlg);
    _progress_line2 = new QLabel(dlg);
    _progress_bar = new QProgressBar(dlg);
    _progress_bar->setRange(0, 0);
    _progress_cancel = new QPushButton(book_tr("Cancel"), dlg);
    _progress_cancel->setObjectName(QStringLiteral("book_download_cancel_button"));
    for (QWidget* w : {static_cast<QWidget*>(_progress_phase), static_cast<QWidget*>(_progress_line1),
                       static_cast<QWidget*>(_progress_line2), static_cast<QWidget*>(_progress_bar),
                       static_cast<QWidget*>(_progress_cancel)})
        v->addWidget(w);
    connect(_progress_cancel, &QPushButton::clicked, this, [this] {
        if (!_running) return;
        Q_EMIT request_signal(QStringLiteral("CMD_BOOK_DOWNLOAD_CANCEL"), id_args(*_running));
        if (_progress_phase) _progress_phase->setText(book_tr("Cancelling..."));
        if (_progress_cancel) _progress_cancel->setEnabled(false);
    });
    dlg->resize(360, 140);
    _progress = dlg;
    dlg->show();
}

void BookLibraryWindow::on_book_download_progress(std::int64_t book_uid, std::int64_t, std::int64_t,
                                                  const QString& phase, const QVariantMap& details) {
    if (!_running || *_running != book_uid || !_progress) return;
    _progress_phase->setText(phase.isEmpty() ? QStringLiteral("---") : phase);
    _progress_line1->setText(details.value(QStringLiteral("line1")).toString());
    _progress_line2->setText(details.value(QStringLiteral("line2")).toString());
    const QVariant percent = details.value(QStringLiteral("percent"));
    if (details.value(QStringLiteral("total_bytes_known")).toBool() && percent.isValid() && !percent.isNull()) {
        _progress_bar->setRange(0, 10000);
        _progress_bar->setValue(static_cast<int>(std::clamp(percent.toDouble(), 0.0, 100.0) * 100.0));
    } else {
        _progress_bar->setRange(0, 0);
    }
    // Let the dialog repaint, briefly.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 25);
}

void BookLibraryWindow::_close_progress() {
    if (_progress) _progress->close();
    _progress = nullptr;
}

void BookLibraryWindow::on_book_download_done(std::int64_t book_uid, const QString&) {
    if (_running && *_running == book_uid) {
        _close_progress();
        if (_close_on_add->isChecked()) close();
    }
    _running.reset();
}

void BookLibraryWindow::on_book_download_failed(std::int64_t book_uid, const QString& message) {
    if (_running && *_running == book_uid) _close_progress();
    _running.reset();
    QMessageBox::warning(this, book_tr("Download failed"), message.isEmpty() ? book_tr("Download failed") : message);
}

void BookLibraryWindow::on_book_download_canceled(std::int64_t book_uid) {
    if (_running && *_running == book_uid) _close_progress();
    _running.reset();
}

void BookLibraryWindow::on_service_error(const QString&) {}

}  // namespace vantoli
