/*
 * Walks a JSON value recursively and builds the matching Qt variant, containers being filled from
 * their converted children. The depth count starts at 0 on the outermost value and grows by one
 * inside each array or object, which bounds the recursion.
 */
#include "vantoli/core/json_variant.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <limits>

namespace vantoli {

namespace {

QVariant convert(const OrderedJson& v, int depth, int max_depth) {
    // With max_depth 1, [[1]] becomes a list holding a list whose one element is invalid, since
    // the 1 sits at depth 2.
    if (depth > max_depth) return QVariant();
    switch (v.type()) {
        case OrderedJson::value_t::boolean:
            return v.get<bool>();
        case OrderedJson::value_t::number_integer:
            return QVariant::fromValue<qlonglong>(v.get<std::int64_t>());
        case OrderedJson::value_t::number_unsigned: {
            const std::uint64_t u = v.get<std::uint64_t>();
            // The JSON library parses non-negative integers as unsigned, so a plain 5 comes
            // through here and leaves as qlonglong; 9223372036854775808 is the first value to stay
            // unsigned.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max()))
                return QVariant::fromValue<qlonglong>(static_cast<qlonglong>(u));
            return QVariant::fromValue<qulonglong>(u);
        }
        case OrderedJson::value_t::number_float:
            return v.get<double>();
        case OrderedJson::value_t::string:
            return QString::fromStdString(v.get_ref<const std::string&>());
        case OrderedJson::value_t::array: {
            QVariantList out;
            out.reserve(static_cast<qsizetype>(v.size()));
            for (const OrderedJson& e : v) out.append(convert(e, depth + 1, max_depth));
            return out;
        }
        case OrderedJson::value_t::object: {
            // QVariantMap sorts by key, so the member order OrderedJson kept is lost here.
            QVariantMap out;
            for (auto it = v.begin(); it != v.end(); ++it)
                out.insert(QString::fromStdString(it.key()), convert(it.value(), depth + 1, max_depth));
            return out;
        }
        default:
            return QVariant();
    }
}

}  // namespace

QVariant variant_from_json(const OrderedJson& value, int max_depth) { return convert(value, 0, max_depth); }

}  // namespace vantoli
