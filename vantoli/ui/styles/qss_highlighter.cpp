#include "vantoli/ui/styles/qss_highlighter.h"

#include <QColor>
#include <QFont>
#include <QTextDocument>

namespace vantoli {

namespace {

// Letters, digits and spaces of every script count for \w, \d, \s and \b.
QRegularExpression qss_rule(const char* pattern) {
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

const QLatin1String COMMENT_OPEN("/*");
const QLatin1String COMMENT_CLOSE("*/");

}  // namespace

QssColouring::QssColouring() {
    _rules = {
        {qss_rule(R"("[^"\\]*(\\.[^"\\]*)*")"), QssToken::String},
        {qss_rule(R"('[^'\\]*(\\.[^'\\]*)*')"), QssToken::String},
        {qss_rule(R"((^|\s)([#.][A-Za-z_][\w-]*))"), QssToken::Selector},
        {qss_rule(R"((^|\s)([A-Za-z_]\w*)(?=\s*[#{:\[]|\s*\{))"), QssToken::Selector},
        {qss_rule(R"((:{1,2}[A-Za-z_]\w*))"), QssToken::Pseudo},
        {qss_rule(R"((^|\s)([A-Za-z-]+)\s*:)"), QssToken::Prop},
        {qss_rule(R"(#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})\b)"), QssToken::Value},
        {qss_rule(R"(\brgba?\([^)]+\))"), QssToken::Value},
        {qss_rule(R"(\b\d+(\.\d+)?(px|pt|em|%)?\b)"), QssToken::Number},
    };
    for (auto& rule : _rules) rule.first.optimize();
}

namespace {

// What a line holds that some rule needs: a rule whose necessary character is absent cannot match,
// and is not run (most lines of a sheet hold no quote, no "rgb(" and no hash).
enum : unsigned {
    HAS_DQUOTE = 1u << 0,
    HAS_SQUOTE = 1u << 1,
    HAS_HASH = 1u << 2,
    HAS_DOT = 1u << 3,
    HAS_COLON = 1u << 4,
    HAS_BRACE_OR_BRACKET = 1u << 5,
    HAS_PAREN = 1u << 6,
    HAS_DIGIT = 1u << 7,
};

unsigned line_marks(const QString& text) {
    unsigned marks = 0;
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'"': marks |= HAS_DQUOTE; break;
            case u'\'': marks |= HAS_SQUOTE; break;
            case u'#': marks |= HAS_HASH; break;
            case u'.': marks |= HAS_DOT; break;
            case u':': marks |= HAS_COLON; break;
            case u'{':
            case u'[': marks |= HAS_BRACE_OR_BRACKET; break;
            case u'(': marks |= HAS_PAREN; break;
            default:
                if (c.isDigit()) marks |= HAS_DIGIT;
        }
    }
    return marks;
}

// The characters each of the nine rules cannot match without (any one of them).
constexpr unsigned RULE_NEEDS[] = {HAS_DQUOTE, HAS_SQUOTE, HAS_HASH | HAS_DOT,
                                   HAS_HASH | HAS_BRACE_OR_BRACKET | HAS_COLON, HAS_COLON, HAS_COLON,
                                   HAS_HASH, HAS_PAREN, HAS_DIGIT};

}  // namespace

int QssColouring::colour_line(const QString& text, int previous_state, std::vector<QssSpan>& out) const {
    out.clear();
    const unsigned marks = line_marks(text);
    for (std::size_t i = 0; i < _rules.size(); ++i) {
        if (!(marks & RULE_NEEDS[i])) continue;
        const auto& [expression, token] = _rules[i];
        QRegularExpressionMatchIterator it = expression.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            const auto length = m.capturedLength();
            // No rule matches an empty text; one that did would colour nothing.
            if (length > 0) out.push_back({static_cast<int>(m.capturedStart()), static_cast<int>(length), token});
        }
    }
    // Comments last, over whatever the rules gave. The close is looked for from the opening's own
    // position, so "/*/" is a whole comment.
    int state = QSS_STATE_OUTSIDE;
    qsizetype start = previous_state == QSS_STATE_IN_COMMENT ? 0 : text.indexOf(COMMENT_OPEN);
    while (start >= 0) {
        const qsizetype close = text.indexOf(COMMENT_CLOSE, start);
        if (close < 0) {
            // (An empty line inside a comment has nothing to colour, and carries the state on.)
            if (start < text.size())
                out.push_back({static_cast<int>(start), static_cast<int>(text.size() - start), QssToken::Comment});
            state = QSS_STATE_IN_COMMENT;
            break;
        }
        const qsizetype end = close + COMMENT_CLOSE.size();
        out.push_back({static_cast<int>(start), static_cast<int>(end - start), QssToken::Comment});
        start = text.indexOf(COMMENT_OPEN, end);
    }
    return state;
}

QssHighlighter::QssHighlighter(QTextDocument* doc) : QSyntaxHighlighter(doc) {
    const auto fmt = [](const char* fg, bool bold = false, bool italic = false) {
        QTextCharFormat f;
        if (fg) f.setForeground(QColor(QString::fromLatin1(fg)));
        if (bold) f.setFontWeight(QFont::Bold);
        if (italic) f.setFontItalic(true);
        return f;
    };
    f_comment = fmt("#6a9955", false, true);
    f_selector = fmt("#d7ba7d", true);
    f_prop = fmt("#9cdcfe");
    f_value = fmt("#ce9178");
    f_number = fmt("#b5cea8");
    f_pseudo = fmt("#c586c0");
    f_string = fmt("#ce9178");
}

const QTextCharFormat& QssHighlighter::format_of(QssToken token) const {
    switch (token) {
        case QssToken::Comment: return f_comment;
        case QssToken::Selector: return f_selector;
        case QssToken::Prop: return f_prop;
        case QssToken::Value: return f_value;
        case QssToken::Number: return f_number;
        case QssToken::Pseudo: return f_pseudo;
        case QssToken::String: break;
    }
    return f_string;
}

void QssHighlighter::highlightBlock(const QString& text) {
    const int state = _colouring.colour_line(text, previousBlockState(), _spans);
    for (const QssSpan& s : _spans) setFormat(s.start, s.length, format_of(s.token));
    setCurrentBlockState(state);
}

}  // namespace vantoli
