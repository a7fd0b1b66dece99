#include "vantoli/ui/widgets/bookmarks_widget.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace vantoli {

namespace {

QString panel_tr(const char* text) { return QCoreApplication::translate("BookmarksMainWidget", text); }

QString meta_text(const QVariantMap& meta, const char* key) { return meta.value(QLatin1String(key)).toString().trimmed(); }

QString title_of(const QVariantMap& bookmark) {
    const QVariantMap meta = bookmark.value(QStringLiteral("track_metadata")).toMap();
    QString title = meta_text(meta, "title");
    if (title.isEmpty()) title = QFileInfo(meta_text(meta, "path")).fileName();
    if (title.isEmpty()) title = panel_tr("Track %1").arg(bookmark.value(QStringLiteral("track_id")).toLongLong());
    return title;
}

// "artist • album • 1:23:45 at 37%"
QString info_of(const QVariantMap& bookmark) {
    const QVariantMap meta = bookmark.value(QStringLiteral("track_metadata")).toMap();
    QStringList parts;
    for (const char* key : {"artist", "album", "duration"})
        if (const QString t = meta_text(meta, key); !t.isEmpty()) parts << t;
    const double pos = bookmark.value(QStringLiteral("position")).toDouble();
    parts << panel_tr("at %1%").arg(qRound(std::clamp(pos, 0.0, 1.0) * 100.0));
    return parts.join(QStringLiteral(" \u2022 "));
}

bool matches(const QVariantMap& bookmark, const QString& filter) {
    if (filter.isEmpty()) return true;
    const QVariantMap meta = bookmark.value(QStringLiteral("track_metadata")).toMap();
    for (const char* key : {"title", "artist", "album", "path"})
        if (meta_text(meta, key).toLower().contains(filter)) return true;
    return false;
}

}  // namespace

BookmarksMainWidget::BookmarksMainWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("BookmarksMainWidget"));
    _last_playing = new QLabel(this);
    _last_playing->setObjectName(QStringLiteral("bookmark_last_playing_label"));
    _last_playing->setWordWrap(true);
    _last_playing->setContentsMargins(6, 4, 6, 4);
    _list = new QListWidget(this);
    _list->setObjectName(QStringLiteral("bookmarks_list"));
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(_last_playing);
    layout->addWidget(_list, 1);
    connect(_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        Q_EMIT bookmark_action_signal(QStringLiteral("CMD_BOOKMARK_PLAY"),
                                      QVariantMap{{QStringLiteral("ID"), item->data(Qt::UserRole)}});
    });
    set_state(QVariant());
}

void BookmarksMainWidget::set_state(const QVariant& state) {
    if (state.typeId() == QMetaType::QVariantMap)
        _state = state.toMap();
    else
        _state = QVariantMap{{QStringLiteral("bookmarks"), QVariantList{}},
                             {QStringLiteral("last_playing_bookmark"), QVariant()}};
    _redraw();
}

void BookmarksMainWidget::show_error(const QString& msg) {
    const QString text = msg.trimmed();
    if (text.isEmpty()) return;
    QMessageBox::warning(this, panel_tr("Bookmarks"), text);
}

void BookmarksMainWidget::set_filter_text(const QString& text) {
    _filter = text.trimmed().toLower();
    _redraw();
}

void BookmarksMainWidget::_redraw() {
    const QVariant last = _state.value(QStringLiteral("last_playing_bookmark"));
    if (last.typeId() == QMetaType::QVariantMap) {
        const QVariantMap b = last.toMap();
        _last_playing->setText(panel_tr("Last played: %1").arg(title_of(b)) + QStringLiteral("\n") + info_of(b));
    } else {
        _last_playing->setText(panel_tr("Last played: nothing yet"));
    }
    _list->clear();
    for (const QVariant& v : _state.value(QStringLiteral("bookmarks")).toList()) {
        if (v.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap b = v.toMap();
        if (matches(b, _filter)) _add_row(b);
    }
}

void BookmarksMainWidget::_add_row(const QVariantMap& bookmark) {
    const QVariant id = bookmark.value(QStringLiteral("bookmark_id"));
    auto* item = new QListWidgetItem(_list);
    item->setData(Qt::UserRole, id);
    auto* row = new QWidget(_list);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 2, 4, 2);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* title = new QLabel(title_of(bookmark), row);
    title->setObjectName(QStringLiteral("bookmark_title_label"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* info = new QLabel(info_of(bookmark), row);
    info->setObjectName(QStringLiteral("bookmark_info_label"));
    texts->addWidget(title);
    texts->addWidget(info);
    h->addLayout(texts, 1);
    auto* remove = new QPushButton(QStringLiteral("\u2715"), row);
    remove->setObjectName(QStringLiteral("bookmark_remove_button"));
    remove->setToolTip(panel_tr("Remove bookmark"));
    remove->setFixedSize(24, 24);
    remove->setFlat(true);
    h->addWidget(remove);
    connect(remove, &QPushButton::clicked, this, [this, id] {
        Q_EMIT bookmark_action_signal(QStringLiteral("CMD_REMOVE"), QVariantMap{{QStringLiteral("ID"), id}});
    });
    item->setSizeHint(row->sizeHint());
    _list->setItemWidget(item, row);
}

}  // namespace vantoli
