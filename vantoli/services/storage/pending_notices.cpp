/*
 * Turns a list of notices into container bytes and back, touching no file itself. The encoder
 * numbers its records from 1 in list order, and the decoder checks that numbering and each
 * record's form. One bad record makes the decoder throw, so no partial list is returned.
 */
#include "vantoli/services/storage/pending_notices.h"

#include <string>

#include "vantoli/core/bus_api.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {

namespace bs = binary_store;

namespace {

// A new kind of notice must be added here too, or decoding a list that holds one throws.
bool known_key(std::int64_t key) {
    return key == SET_ASIDE_STATE_FILE || key == SET_ASIDE_STATE_FILE_RESTORED || key == SET_ASIDE_STATE_FILE_MISSING_RESTORED;
}

}  // namespace

// Neither key nor path is checked here: a key outside known_key or an empty path encodes, but the
// decoder then refuses the whole list.
QByteArray encode_pending_notices(const std::vector<PendingNotice>& notices) {
    bs::Store records;
    std::int64_t n = 0;
    // With 18 notices skip is 2, so notices[2] becomes record 1.
    const std::size_t skip = notices.size() > MAX_PENDING_NOTICES ? notices.size() - MAX_PENDING_NOTICES : 0;
    for (std::size_t i = skip; i < notices.size(); ++i) {
        const std::string where = notices[i].where.string();
        records[++n] = QByteArray::number(static_cast<qlonglong>(notices[i].key)) + '\n' +
                       QByteArray(where.data(), static_cast<qsizetype>(where.size()));
    }
    return bs::dumps(records, false);
}

std::vector<PendingNotice> decode_pending_notices(const QByteArray& bytes) {
    // The size is tested first because at(4) needs five bytes.
    if (bytes.size() < 5 || bytes.at(4) != '\0') throw bs::DecodeError("not a notices file");
    const bs::Store records = bs::loads(bytes);
    if (records.size() > MAX_PENDING_NOTICES) throw bs::DecodeError("too many notices");
    std::vector<PendingNotice> out;
    std::int64_t expected = 1;
    for (const auto& [n, value] : records) {
        if (n != expected++) throw bs::DecodeError("notices out of order");
        const qsizetype line = value.indexOf('\n');
        // A missing line feed gives -1 and an empty key 0. Only the first feed separates, so the
        // path may hold more.
        if (line <= 0 || line + 1 == value.size() || value.indexOf('\0') >= 0) throw bs::DecodeError("bad notice");
        const QByteArray key_text = value.left(line);
        bool ok = false;
        const qlonglong key = key_text.toLongLong(&ok);
        // Only the decimal form the encoder writes: no sign on 0, no leading zero or space.
        if (!ok || !known_key(key) || QByteArray::number(key) != key_text) throw bs::DecodeError("bad notice");
        const QByteArray where = value.mid(line + 1);
        out.push_back({key, std::filesystem::path(std::string(where.constData(), static_cast<std::size_t>(where.size())))});
    }
    return out;
}

}  // namespace vantoli
