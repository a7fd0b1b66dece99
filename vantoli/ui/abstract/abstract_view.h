#pragma once

// The base of the desktop window's view facades: each keeps the window whose widgets it drives
// and the command sources its adapter wires once, when the adapter is built.

#include <string>

#include "vantoli/core/errors.h"
#include "vantoli/ui/abstract/command_source.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"

namespace vantoli {

class AbstractView {
public:
    explicit AbstractView(DesktopViewOwner& owner) : _owner(owner) {}
    virtual ~AbstractView() = default;
    AbstractView(const AbstractView&) = delete;
    AbstractView& operator=(const AbstractView&) = delete;

    // Replaces the list whole; nothing is wired here, and a list set after the adapter was
    // built connects nothing.
    virtual void set_sources(CommandSources sources) { this->sources = std::move(sources); }

    CommandSources sources;

protected:
    // A member the update cannot do without: TypeError when the window has none, which ends
    // the update there (the gateway swallows it).
    template <typename T>
    static T& need(T* member, const char* name) {
        if (!member) throw TypeError(std::string("the window has no member '") + name + "'");
        return *member;
    }

    DesktopViewOwner& _owner;
};

}  // namespace vantoli
