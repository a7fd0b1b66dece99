#pragma once

// Readable GoogleTest output for what a back end says about the effects chain in use.

#include <ios>
#include <ostream>

#include "vantoli/backend/effects_chain_rt.h"

namespace vantoli {

inline void PrintTo(const ChainInUse& c, std::ostream* os) {
    if (!c.known())
        *os << "unknown";
    else if (c.address() == 0)
        *os << "none";
    else
        *os << "chain 0x" << std::hex << c.address() << std::dec;
}

}  // namespace vantoli
