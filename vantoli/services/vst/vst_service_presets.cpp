// Presets: named parameter snapshots shared by every instance of a plug-in type, and each
// instance's selection. No selection means the values the plug-in had right after loading.
#include <set>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/vst/vst_service_core.h"

namespace vantoli {

namespace {

// A stored entry's name; a missing or non-text one counts as the empty text.
std::string stored_name(const OrderedJson& entry) {
    if (!entry.is_object()) return {};
    auto it = entry.find("name");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, so callers can walk or extend the list while the store stays unchanged until
// they assign it back. An unknown type, or one whose value is not a list, gives an empty list.
OrderedJson type_list(const OrderedJson& presets, const std::string& type_key) {
    auto it = presets.find(type_key);
    return it != presets.end() && it->is_array() ? *it : OrderedJson::array();
}

// Gives one value per stored element, because position decides which parameter a value belongs to.
// An unusable element becomes an empty placeholder instead of being dropped: [0.5, null, true]
// gives 0.5, empty, 1.0.
std::vector<ParamValue> param_values(const OrderedJson& list) {
    std::vector<ParamValue> out;
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const auto& v : list) {
        if (v.is_number())
            out.emplace_back(v.get<double>());
        else if (v.is_boolean())
            out.emplace_back(v.get<bool>() ? 1.0 : 0.0);
        else if (v.is_string())
            out.emplace_back(v.get<std::string>());
        else
            out.emplace_back(std::monostate{});
    }
    return out;
}

std::vector<ParamValue> param_values(const std::vector<double>& values) {
    return std::vector<ParamValue>(values.begin(), values.end());
}

// Sets the values on the plug-in and, when its editor is open in a window, closes and reopens
// it there so it redraws. The editor fields of the slot stay as they are.
void apply_values(const std::shared_ptr<Hostling>& plugin, const std::optional<std::vector<ParamValue>>& values,
                  std::uintptr_t parent, const LoggerPtr& logger) {
    if (!plugin) return;
    if (values) {
        try {
            plugin->set_params_bulk(*values, true);
        } catch (const std::exception& e) {
            log_line(logger, LogLevel::Warning, "[VST] ", std::string("a preset's values could not be set: ") + e.what());
            // The editor is left alone too, as there are no new values to show.
            return;
        }
    }
    // Zero means the slot has no window recorded, so there is nothing to redraw.
    if (parent == 0) return;
    try {
        if (plugin->has_editor()) {
            plugin->close_editor();
            plugin->open_editor(parent);
        }
    } catch (const std::exception&) {
        // The values are set; an editor that did not redraw is no failure of the preset.
    }
}

}  // namespace

// Names come out in stored order and exactly as stored; the trimmed form only decides whether a
// name is blank and left out.
std::vector<std::string> VstService::list_presets(int plugin_index) const {
    std::lock_guard guard(_core->lock);
    std::vector<std::string> out;
    const SlotPtr s = _core->slot_at(plugin_index);
    if (!s) return out;
    for (const auto& entry : type_list(_core->presets, s->type_key)) {
        const std::string name = stored_name(entry);
        if (!strip_blanks_utf8(name).empty()) out.push_back(name);
    }
    return out;
}

// An index without a slot and a slot without a selection both give nullopt.
std::optional<std::string> VstService::get_selected_preset(int plugin_index) const {
    std::lock_guard guard(_core->lock);
    const SlotPtr s = _core->slot_at(plugin_index);
    return s ? s->selected_preset : std::nullopt;
}

// Adds a preset and never replaces one: a taken name gets a number, so callers must go on with the
// returned name. Unlike the other preset calls, a blank name or an index without a slot throws
// here.
std::string VstService::save_preset(int plugin_index, const std::optional<std::string>& preset_name) {
    Core& c = *_core;
    c.claim_control_thread();
    const std::string name = strip_blanks_utf8(preset_name.value_or(""));
    if (name.empty()) throw ValueError("preset_name is empty");
    std::lock_guard guard(c.lock);
    const SlotPtr s = c.slot_at(plugin_index);
    if (!s) throw IndexError("plugin_index out of range");
    std::vector<double> snapshot;
    // A slot whose plug-in is gone still gets its preset, with an empty value list.
    if (s->plugin) {
        try {
            s->plugin->refresh_params_shadow();
        } catch (const std::exception& e) {
            // The previous snapshot is saved instead.
            log_line(c.logger, LogLevel::Warning, "[VST] ",
                     std::string("the current values could not be read; the preset keeps the last ones read: ") +
                         e.what());
        }
        snapshot = s->plugin->get_params_bulk();
    }
    // Edited as a copy and put back in one assignment, so an exception before that leaves the
    // stored list as it was.
    OrderedJson list = type_list(c.presets, s->type_key);
    std::set<std::string> taken;
    for (const auto& entry : list) taken.insert(stored_name(entry));
    std::string final_name = name;
    // Counting starts at 2 and stops at the first free number: with "Lead" and "Lead (2)" stored,
    // saving "Lead" gives "Lead (3)".
    for (int k = 2; taken.count(final_name); ++k) final_name = name + " (" + std::to_string(k) + ")";
    OrderedJson entry = OrderedJson::object();
    entry["name"] = final_name;
    entry["params"] = snapshot;
    list.push_back(std::move(entry));
    c.presets[s->type_key] = std::move(list);
    s->selected_preset = final_name;
    // Drops the kept bytes of a failed import, which export_state_bytes would otherwise go on
    // returning in place of a document with this preset.
    c.state_changed();
    return final_name;
}

// Removes the name from the list of the plug-in's type. The plug-in itself is touched only when
// this slot had the preset selected; it then returns to its load-time values.
void VstService::delete_preset(int plugin_index, const std::optional<std::string>& preset_name) {
    Core& c = *_core;
    c.claim_control_thread();
    const std::string name = strip_blanks_utf8(preset_name.value_or(""));
    if (name.empty()) return;
    std::shared_ptr<Hostling> plugin;
    std::uintptr_t parent = 0;
    std::optional<std::vector<ParamValue>> values;
    {
        std::lock_guard guard(c.lock);
        const SlotPtr s = c.slot_at(plugin_index);
        if (!s) return;
        const OrderedJson list = type_list(c.presets, s->type_key);
        // Rebuilding the list drops every entry of that name, should a loaded document have
        // brought in duplicates.
        OrderedJson kept = OrderedJson::array();
        for (const auto& entry : list)
            if (stored_name(entry) != name) kept.push_back(entry);
        // Equal sizes mean nothing matched, so the store and the kept bytes of a failed import
        // stay as they are.
        if (kept.size() == list.size()) return;
        c.presets[s->type_key] = std::move(kept);
        c.state_changed();
        // Another preset, or none, is selected here, so the current sound has nothing to do with
        // the deleted one.
        if (s->selected_preset.value_or("") != name) return;
        s->selected_preset.reset();
        plugin = s->plugin;
        parent = s->editor_parent_hwnd;
        values = param_values(s->default_params.value_or(std::vector<double>{}));
    }
    // Works on what was copied under the guard, whose scope has ended, so setting values and
    // reopening the editor do not extend the time this call holds the lock.
    apply_values(plugin, values, parent, c.logger);
}

// A blank name clears the selection and brings back the load-time values; a name that is not
// stored returns before anything changes.
void VstService::apply_preset(int plugin_index, const std::optional<std::string>& preset_name) {
    Core& c = *_core;
    c.claim_control_thread();
    std::shared_ptr<Hostling> plugin;
    std::uintptr_t parent = 0;
    std::optional<std::vector<ParamValue>> values;
    {
        std::lock_guard guard(c.lock);
        const SlotPtr s = c.slot_at(plugin_index);
        if (!s) return;
        plugin = s->plugin;
        parent = s->editor_parent_hwnd;
        const std::string name = strip_blanks_utf8(preset_name.value_or(""));
        if (name.empty()) {
            s->selected_preset.reset();
            values = param_values(s->default_params.value_or(std::vector<double>{}));
        } else {
            // The search result points into this local copy, so the values must be converted
            // before the block ends.
            const OrderedJson list = type_list(c.presets, s->type_key);
            const OrderedJson* found = nullptr;
            for (const auto& entry : list)
                if (stored_name(entry) == name) {
                    found = &entry;
                    // The first entry of that name wins if there are several.
                    break;
                }
            if (!found) return;
            auto p = found->find("params");
            // An entry without a value list is still selected, with no values to set.
            values = param_values(p != found->end() ? *p : OrderedJson::array());
            s->selected_preset = name;
        }
        c.state_changed();
    }
    apply_values(plugin, values, parent, c.logger);
}

}  // namespace vantoli
