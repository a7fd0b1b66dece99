/*
 * Turns announcements of left-out items into calls on the view, at most one per notice id. A
 * single notice and a list of them both end in _note, which checks the shape, builds the names and
 * their reasons side by side, and then consults _shown, the set of ids that lets the two ways of
 * arrival overlap without a second call.
 */
#include "vantoli/ui_bindings/core/add_notice_router.h"

#include <QStringList>
#include <QVariantList>
#include <string>
#include <vector>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

AddNoticeUIRouter::AddNoticeUIRouter(std::shared_ptr<AddNoticeView> view) : _view(std::move(view)) {}

bool AddNoticeUIRouter::op_filter(std::int64_t op) const { return op == CLIE_LEFT_OUT || op == CLIE_LEFT_OUT_LIST; }

void AddNoticeUIRouter::request_initial_state() { _publish_to(T_CLI, CLI_REQUEST_LEFT_OUT, QVariantList{}, 0); }

void AddNoticeUIRouter::_note(const QVariant& entry) {
    // (id, count, names) from a launch service that says no more of its names.
    const QVariantList t = ui_values::to_list(entry);
    if (t.size() != 3 && t.size() != 4)
        throw ValueError("a left-out notice has " + std::to_string(t.size()) + " values, expected 3 or 4");
    const std::int64_t id = to_int(t.at(0));
    const std::int64_t count = to_int(t.at(1));
    QStringList names;
    if (!counts_as_empty(t.at(2)))
        for (const QVariant& n : ui_values::to_list(t.at(2))) names << ui_values::render(n);
    // Each name starts as Unopenable and the loop below changes matching positions, so both lists
    // keep one length: three names with one reason still give three entries, and reasons past the
    // last name are not read.
    std::vector<LeftOutWhy> whys(static_cast<std::size_t>(names.size()), LeftOutWhy::Unopenable);
    if (t.size() == 4 && !counts_as_empty(t.at(3))) {
        const QVariantList said = ui_values::to_list(t.at(3));
        for (qsizetype i = 0; i < said.size() && i < names.size(); ++i)
            if (ui_values::render(said.at(i)) == QLatin1String(LEFT_OUT_NAME_NOT_TEXT))
                whys[static_cast<std::size_t>(i)] = LeftOutWhy::NameNotText;
    }
    // The answer to the start's question and the announcement may both bring one notice.
    if (count <= 0 || !_shown.insert(id).second) return;
    // The id is recorded by now, even if the view does not offer the call. A count of zero or less
    // returned before the insert, so that id can still be shown later with a positive count.
    if (ui_values::offers(_view, AddNoticeView::Op::show_left_out)) _view->show_left_out(count, names, whys);
}

void AddNoticeUIRouter::on_bus_msg(const BusMessage& msg) {
    switch (msg.opcode) {
        case CLIE_LEFT_OUT:
            _note(msg.payload);
            return;
        case CLIE_LEFT_OUT_LIST: {
            const QVariant list = exactly(msg.payload, 1).at(0);
            if (counts_as_empty(list)) return;
            for (const QVariant& entry : ui_values::to_list(list)) _note(entry);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
