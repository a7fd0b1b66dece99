#include "vantoli/ui/web/web_static.h"

#include <QFile>

namespace vantoli {

namespace {

QByteArray read_resource(const char* path) {
    QFile f(QString::fromLatin1(path));
    // The pages are compiled in: a missing one is a broken build, shown as an empty page.
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

}  // namespace

const QByteArray& INDEX_HTML_DESKTOP() {
    static const QByteArray page = read_resource(":/web/index_desktop.html");
    return page;
}

const QByteArray& INDEX_HTML_MOBILE() {
    static const QByteArray page = read_resource(":/web/index_mobile.html");
    return page;
}

}  // namespace vantoli
