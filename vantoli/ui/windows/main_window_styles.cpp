/*
 * Turns a style id into a sheet's path and reads that path into text or a translated error. The
 * path is chosen without looking at the disk, so a file that is gone shows up only in the read.
 * Every failure comes back in the result's `error` with `text` left empty.
 */
#include "vantoli/ui/windows/main_window_styles.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include "vantoli/core/file_checks.h"
#include "vantoli/core/regular_file.h"

namespace vantoli {

namespace {

// The program's resources folder beside the executable, where the build puts the sheets.
QString builtin_styles_dir() { return QCoreApplication::applicationDirPath() + QStringLiteral("/ui/resources/styles"); }

}  // namespace

QString normalise_style_id(const QString& style_id) { return style_id.trimmed().toLower(); }

QString style_path_for_id(const QString& style_id, const QString& custom_path, const QString& builtin_dir) {
    // Ids are compared exactly from here on: " Dark " not normalised first would match nothing and
    // get the default sheet.
    const QString dir = builtin_dir.isEmpty() ? builtin_styles_dir() : builtin_dir;
    if (style_id == QLatin1String(STYLE_LIGHT)) return dir + QStringLiteral("/light_style.qss");
    if (style_id == QLatin1String(STYLE_DARK)) return dir + QStringLiteral("/dark_style.qss");
    if (style_id == QLatin1String(STYLE_CUSTOM)) return custom_path;
    return dir + QStringLiteral("/default_style.qss");
}

StyleSheetText read_style_sheet(const QString& path) {
    StyleSheetText out;
    const RegularFileRead read = read_regular_file(path, MAX_STYLE_SHEET_BYTES);
    switch (read.outcome) {
        case RegularFileRead::Outcome::Read: break;
        case RegularFileRead::Outcome::Missing: return out;
        case RegularFileRead::Outcome::NotRegular:
            // A FIFO or a device is never opened to wait for what it gives.
            out.error = path_is_directory(path)
                            ? QCoreApplication::translate("MainWindow", "%1 is a folder, not a style sheet")
                            : QCoreApplication::translate("MainWindow",
                                                          "%1 is not a regular file, so it is not read as a style sheet");
            out.error = out.error.arg(path);
            return out;
        case RegularFileRead::Outcome::TooLarge:
            // Both places are filled in one call, so a "%2" inside the path itself stays as it is.
            // The limit shown is 4 (4194304 / 1048576), in whole MiB.
            out.error = QCoreApplication::translate("MainWindow",
                                                    "%1 is larger than %2 MiB, the most a style sheet may be, so it "
                                                    "is not read")
                            .arg(path, QString::number(MAX_STYLE_SHEET_BYTES / (1024 * 1024)));
            return out;
        case RegularFileRead::Outcome::Failed: out.error = qt_error_string(read.error); return out;
    }
    const QByteArray& bytes = read.bytes;
    // Stateless makes a character cut off at the end of the file count as an error, not wait for
    // more bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens on the conversion to QString, so the type must stay spelled out and the
    // error check must follow it.
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        out.error = QCoreApplication::translate("MainWindow", "%1 is not UTF-8 text").arg(path);
        return out;
    }
    out.text = std::move(text);
    return out;
}

}  // namespace vantoli
