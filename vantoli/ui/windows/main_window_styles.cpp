#include "vantoli/ui/windows/main_window_styles.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace vantoli {

namespace {

// The program's resources folder beside the executable, where the build puts the sheets.
QString builtin_styles_dir() { return QCoreApplication::applicationDirPath() + QStringLiteral("/ui/resources/styles"); }

}  // namespace

QString normalise_style_id(const QString& style_id) { return style_id.trimmed().toLower(); }

QString style_path_for_id(const QString& style_id, const QString& custom_path, const QString& builtin_dir) {
    const QString dir = builtin_dir.isEmpty() ? builtin_styles_dir() : builtin_dir;
    if (style_id == QLatin1String(STYLE_LIGHT)) return dir + QStringLiteral("/light_style.qss");
    if (style_id == QLatin1String(STYLE_DARK)) return dir + QStringLiteral("/dark_style.qss");
    if (style_id == QLatin1String(STYLE_CUSTOM)) return custom_path;
    return dir + QStringLiteral("/default_style.qss");
}

StyleSheetText read_style_sheet(const QString& path) {
    StyleSheetText out;
    if (path.isEmpty() || !QFileInfo::exists(path)) return out;
    QFile file(path);
    if (QFileInfo(path).isDir()) {
        out.error = QCoreApplication::translate("MainWindow", "%1 is a folder, not a style sheet").arg(path);
        return out;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        out.error = file.errorString();
        return out;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        out.error = QCoreApplication::translate("MainWindow", "%1 is not UTF-8 text").arg(path);
        return out;
    }
    out.text = std::move(text);
    return out;
}

}  // namespace vantoli
