// The saved effects state: one JSON document with the chain (plug-ins in order, each with its
// file, id, parameter values and selected preset) and the whole preset store.
//
//   {"version": 2, "plugins": [{"id", "name", "path", "params", "type_key", "selected_preset"}...],
//    "presets": {"<type key>": [{"name", "params"}...]}}
//
// Reading it clears the chain and rebuilds it plug-in by plug-in. An entry whose plug-in cannot be
// loaded is skipped and the later ones keep their order; an entry whose selected preset no longer
// exists gets its saved parameter values.
#include <algorithm>

#include "vantoli/core/blob_read.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/vst/vst_service_core.h"

namespace vantoli {

namespace {

constexpr const char* TAG = "[VST] ";

// Whether a value reads as false: null, false, zero, or an empty text, list or object.
bool is_empty_value(const OrderedJson& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
    return false;
}

const OrderedJson* member(const OrderedJson& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A value as the elements it lists: a list its items, an object its member names, a text its
// characters; empty values give an empty list. Anything else cannot be listed.
std::optional<std::vector<OrderedJson>> as_list(const OrderedJson* v) {
    std::vector<OrderedJson> out;
    if (!v || is_empty_value(*v)) return out;
    if (v->is_array()) {
        for (const auto& item : *v) out.push_back(item);
        return out;
    }
    if (v->is_object()) {
        for (auto it = v->begin(); it != v->end(); ++it) out.emplace_back(it.key());
        return out;
    }
    if (v->is_string()) {
        for (const QChar ch : QString::fromStdString(v->get<std::string>())) out.emplace_back(QString(ch).toStdString());
        return out;
    }
    return std::nullopt;
}

// A value as text, the way the document's texts are read back; empty values give "".
std::string text_of(const OrderedJson* v) {
    if (!v || is_empty_value(*v)) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
    return dump_json_text(*v);
}

std::vector<ParamValue> param_values_of(const OrderedJson& v) {
    std::vector<ParamValue> out;
    if (!v.is_array()) return out;
    for (const auto& x : v) {
        if (x.is_number())
            out.emplace_back(x.get<double>());
        else if (x.is_boolean())
            out.emplace_back(x.get<bool>() ? 1.0 : 0.0);
        else if (x.is_string())
            out.emplace_back(x.get<std::string>());
        else
            out.emplace_back(std::monostate{});
    }
    return out;
}

// The preset store as the document gives it: names trimmed, entries without a name dropped,
// parameter lists taken unconverted, types left without entries left out.
OrderedJson normalised_presets(const OrderedJson& doc_presets) {
    OrderedJson store = OrderedJson::object();
    for (auto it = doc_presets.begin(); it != doc_presets.end(); ++it) {
        const OrderedJson& value = it.value();
        const auto entries = as_list(&value).value_or(std::vector<OrderedJson>{});
        OrderedJson list = OrderedJson::array();
        for (const OrderedJson& e : entries) {
            if (!e.is_object()) continue;
            const std::string name = strip_blanks_utf8(text_of(member(e, "name")));
            if (name.empty()) continue;
            OrderedJson params = OrderedJson::array();
            for (const auto& p : as_list(member(e, "params")).value_or(std::vector<OrderedJson>{})) params.push_back(p);
            OrderedJson entry = OrderedJson::object();
            entry["name"] = name;
            entry["params"] = std::move(params);
            list.push_back(std::move(entry));
        }
        if (!list.empty()) store[it.key()] = std::move(list);
    }
    return store;
}

}  // namespace

std::string VstService::export_state_json() const {
    OrderedJson plugins = OrderedJson::array();
    OrderedJson presets;
    {
        std::lock_guard guard(_core->lock);
        for (const SlotPtr& s : _core->_slots) {
            OrderedJson entry = OrderedJson::object();
            entry["id"] = s->plugin_id;
            entry["name"] = _name_for_path(s->path);
            entry["path"] = s->path;
            entry["params"] = s->plugin ? s->plugin->get_params_bulk() : std::vector<double>{};
            entry["type_key"] = s->type_key;
            entry["selected_preset"] = s->selected_preset ? OrderedJson(*s->selected_preset) : OrderedJson(nullptr);
            plugins.push_back(std::move(entry));
        }
        presets = _core->presets;
    }
    OrderedJson doc = OrderedJson::object();
    doc["version"] = 2;
    doc["plugins"] = std::move(plugins);
    doc["presets"] = std::move(presets);
    return dump_json_text(doc, 2);
}

QByteArray VstService::export_state_bytes() {
    std::lock_guard guard(_core->lock);
    if (_core->refused_import) return *_core->refused_import;
    try {
        QByteArray bytes = QByteArray::fromStdString(export_state_json());
        _core->last_good_export = bytes;
        return bytes;
    } catch (const std::exception& e) {
        log_line(_core->logger, LogLevel::Warning, TAG, std::string("effects state export failed: ") + e.what());
        return _core->last_good_export;
    }
}

void VstService::import_state_json(const std::string& blob) {
    Core& c = *_core;
    // Everything below runs on the control thread; asking first means a call from elsewhere
    // changes nothing at all.
    c.claim_control_thread();
    const OrderedJson doc = blob.empty() ? OrderedJson::object() : parse_json_text(blob);
    if (!doc.is_object()) throw ValueError("effects state is not a JSON object");

    const OrderedJson* presets = member(doc, "presets");
    {
        std::lock_guard guard(c.lock);
        if (!presets || is_empty_value(*presets))
            c.presets = OrderedJson::object();
        else if (presets->is_object())
            c.presets = normalised_presets(*presets);
        c.state_changed();
    }
    const auto entries = as_list(member(doc, "plugins"));
    if (!entries) throw TypeError("effects state \"plugins\" is not a list");

    clear_chain();
    for (const OrderedJson& entry : *entries) {
        const std::string path = strip_blanks_utf8(text_of(member(entry, "path")));
        if (path.empty()) continue;
        const std::string wanted_id = strip_blanks_utf8(text_of(member(entry, "id")));
        std::string id;
        try {
            id = add_plugin(path, std::nullopt, wanted_id.empty() ? std::nullopt : std::optional<std::string>(wanted_id));
        } catch (const std::exception& e) {
            log_line(c.logger, LogLevel::Warning, TAG, "effects state entry not restored: " + std::string(e.what()));
            continue;
        }
        bool restored = false;
        const std::string selected = strip_blanks_utf8(text_of(member(entry, "selected_preset")));
        if (!selected.empty()) {
            const int index = _index_by_id(id);
            const std::vector<std::string> names = list_presets(index);
            if (std::find(names.begin(), names.end(), selected) != names.end()) {
                try {
                    apply_preset(index, selected);
                    restored = true;
                } catch (const std::exception&) {
                    // The saved values are applied instead.
                }
            }
        }
        if (restored) continue;
        const OrderedJson* params = member(entry, "params");
        if (!params || params->is_null()) continue;
        std::shared_ptr<Hostling> plugin;
        {
            std::lock_guard guard(c.lock);
            const SlotPtr s = c.slot_at(_index_by_id(id));
            if (s) plugin = s->plugin;
        }
        if (!plugin) continue;
        try {
            plugin->set_params_bulk(param_values_of(*params), true);
        } catch (const std::exception& e) {
            // The plug-in keeps its load-time values.
            log_line(c.logger, LogLevel::Warning, TAG, "the saved values of " + id + " could not be set: " + e.what());
        }
    }
    std::lock_guard guard(c.lock);
    c.state_changed();
}

bool VstService::state_document_readable(const QByteArray& data) {
    if (data.isEmpty()) return false;
    try {
        // What import_state_json refuses before it touches the chain: no JSON object, or
        // "plugins" that cannot be listed.
        const OrderedJson doc =
            parse_json_text(drop_invalid_utf8(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))));
        return doc.is_object() && as_list(member(doc, "plugins")).has_value();
    } catch (const ValueError&) {
        return false;
    } catch (const TypeError&) {
        return false;
    }
}

void VstService::forget_refused_import() {
    std::lock_guard guard(_core->lock);
    _core->refused_import.reset();
}

bool VstService::import_state_bytes(const QByteArray& data) {
    if (data.isEmpty()) return false;
    try {
        import_state_json(drop_invalid_utf8(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))));
        return true;
    } catch (const std::exception& e) {
        log_line(_core->logger, LogLevel::Warning, TAG, std::string("effects state import failed: ") + e.what());
        {
            std::lock_guard guard(_core->lock);
            _core->refused_import = data;
        }
        // Kept all the same; the caller learns that memory, not the document, failed.
        if (is_resource_failure(e)) throw;
        return false;
    }
}

}  // namespace vantoli
