#include "vantoli/ui/resources/resource_icon_engine.h"

#include <QCoreApplication>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QIconEnginePlugin>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <QtPlugin>
#include <utility>
#include <vector>

namespace vantoli {

namespace {

struct IconFile {
    QString path;
    QSize size;
    QIcon::Mode mode;
    QIcon::State state;
};

// The decoded icons by the files that make them, for the GUI thread only (pixmaps live there).
QHash<QString, QIcon>& shared_icons() {
    static QHash<QString, QIcon> icons;
    return icons;
}

// While a shared icon is being decoded its files go the ordinary way.
bool g_decoding = false;
// Files read through the shared road.
int g_reads = 0;

void drop_shared_icons() { shared_icons().clear(); }

QString key_of(const std::vector<IconFile>& files, std::size_t count) {
    QString key;
    for (std::size_t i = 0; i < count; ++i) {
        const IconFile& f = files[i];
        key += f.path + QLatin1Char('|') + QString::number(f.size.width()) + QLatin1Char('x') +
               QString::number(f.size.height()) + QLatin1Char('|') + QString::number(f.mode) + QLatin1Char('|') +
               QString::number(f.state) + QLatin1Char('\n');
    }
    return key;
}

// The icon of the first `count` files. An icon is given its files one at a time (Qt's own
// styles give six for a folder: three sizes, open and closed), so each is made from the icon of
// the files before its last and reads that one file alone: every file is read once, not once
// for each file that follows it.
QIcon shared_icon_for(const std::vector<IconFile>& files, std::size_t count) {
    const QString key = key_of(files, count);
    QHash<QString, QIcon>& icons = shared_icons();
    if (const auto it = icons.constFind(key); it != icons.constEnd()) return *it;
    if (icons.isEmpty()) qAddPostRoutine(drop_shared_icons);  // pixmaps go before the application
    // A copy: adding to it leaves the shorter icon as it is.
    QIcon icon = count > 1 ? shared_icon_for(files, count - 1) : QIcon();
    const IconFile& f = files[count - 1];
    g_decoding = true;
    icon.addFile(f.path, f.size, f.mode, f.state);
    g_decoding = false;
    ++g_reads;
    icons.insert(key, icon);
    return icon;
}

// Answers every question from the shared icon of the files it was given; a pixmap added to it
// gives it an icon of its own (a copy, so the shared one stays as the tree has it).
class SharedResourceIconEngine : public QIconEngine {
public:
    SharedResourceIconEngine() = default;

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        _icon.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return _icon.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return _icon.pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        if (!(scale > 0)) scale = 1.0;
        const QSize logical(qRound(size.width() / scale), qRound(size.height() / scale));
        return _icon.pixmap(logical, scale, mode, state);
    }
    void addPixmap(const QPixmap& pixmap, QIcon::Mode mode, QIcon::State state) override {
        _own = true;
        _icon.addPixmap(pixmap, mode, state);
    }
    void addFile(const QString& fileName, const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        if (_own) {
            _icon.addFile(fileName, size, mode, state);
            return;
        }
        // QIcon hands the first file to the plugin and then to the engine: the same file twice.
        for (const IconFile& f : _files)
            if (f.path == fileName && f.size == size && f.mode == mode && f.state == state) return;
        _files.push_back({fileName, size, mode, state});
        _icon = shared_icon_for(_files, _files.size());
    }
    QString key() const override { return QStringLiteral("SharedResourceIconEngine"); }
    QIconEngine* clone() const override { return new SharedResourceIconEngine(*this); }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return _icon.availableSizes(mode, state);
    }
    bool isNull() override { return _icon.isNull(); }

private:
    SharedResourceIconEngine(const SharedResourceIconEngine& other)
        : QIconEngine(other), _files(other._files), _icon(other._icon), _own(other._own) {}

    std::vector<IconFile> _files;
    QIcon _icon;
    bool _own = false;
};

}  // namespace

int shared_resource_icon_count() { return static_cast<int>(shared_icons().size()); }

int shared_resource_icon_reads() { return g_reads; }

}  // namespace vantoli

// Made by moc for the plugin below, which is compiled into the program.
const QStaticPlugin qt_static_plugin_ResourceIconEnginePlugin();

// Qt looks icon engines up by the file's suffix among its plugins; this one is compiled in.
class ResourceIconEnginePlugin : public QIconEnginePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QIconEngineFactoryInterface_iid FILE "resource_icon_engine.json")

public:
    QIconEngine* create(const QString& filename) override {
        // Only the tree's files, on the GUI thread, and not while a shared icon is read: any
        // other icon gets Qt's own engine.
        const bool resource = filename.startsWith(QLatin1Char(':')) || filename.startsWith(QLatin1String("qrc:"));
        const QCoreApplication* app = QCoreApplication::instance();
        if (!resource || vantoli::g_decoding || !app || QThread::currentThread() != app->thread()) return nullptr;
        return new vantoli::SharedResourceIconEngine;
    }
};

namespace vantoli {

void install_resource_icon_engine() {
    static const bool installed = [] {
        qRegisterStaticPluginFunction(qt_static_plugin_ResourceIconEnginePlugin());
        return true;
    }();
    (void)installed;
}

}  // namespace vantoli

#include "resource_icon_engine.moc"
