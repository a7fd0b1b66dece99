// A style file as the style editor reads it: any bytes. They decode as strict UTF-8 or not at all
// (no byte-order mark and no CR left in the text), and the text's lines colour with spans inside
// each line and a block state of 0 or 1, carried from line to line as the pane does. The same text
// as an object name: its quoted literal holds no raw control character, and its escaped pattern
// is a valid expression that finds the text itself.
#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "vantoli/ui/styles/qss_highlighter.h"
#include "vantoli/ui/styles/style_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vantoli::QssColouring colouring;
    const QByteArray bytes = vantoli::fuzz::bytes(data, size);
    const std::optional<QString> text = vantoli::decode_style_text(bytes);
    if (!text) return 0;
    // One leading mark is dropped, a second one stays text.
    const bool two_marks = bytes.startsWith("\xef\xbb\xbf\xef\xbb\xbf");
    if (text->startsWith(QChar(0xfeff)) != two_marks) __builtin_trap();
    if (text->contains(QLatin1Char('\r'))) __builtin_trap();

    std::vector<vantoli::QssSpan> spans;
    int state = -1;
    for (const QString& line : text->split(QLatin1Char('\n'))) {
        state = colouring.colour_line(line, state, spans);
        if (state != vantoli::QSS_STATE_OUTSIDE && state != vantoli::QSS_STATE_IN_COMMENT) __builtin_trap();
        for (const vantoli::QssSpan& s : spans)
            if (s.start < 0 || s.length <= 0 || s.start + s.length > line.size()) __builtin_trap();
    }

    // A name of up to 256 units, never ending inside a surrogate pair (text from strict UTF-8 holds
    // no lone surrogate, and a pattern with one is no valid expression).
    QString name = text->left(256);
    if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    const QString literal = vantoli::quoted_name_literal(name);
    for (const QChar c : literal)
        if (c.category() == QChar::Other_Control) __builtin_trap();
    if (name.isEmpty()) return 0;
    const QRegularExpression re(vantoli::escape_pattern_text(name), QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid()) __builtin_trap();
    if (!re.match(name).hasMatch()) __builtin_trap();
    return 0;
}
