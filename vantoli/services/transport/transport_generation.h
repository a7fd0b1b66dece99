#pragma once

// Part of the transport service (its public interface is transport_service.h): the generation of
// the asynchronous starts. Play, stop, close and the start of seek buffering begin a new
// generation; a network start or seek buffer of an older one does nothing when it next looks.

#include <cstdint>
#include <memory>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

// Not thread-safe: the transport uses it under its state lock.
class TransportGeneration {
public:
    // Begins a new generation: the old one's token is cancelled. Returns the new number.
    std::int64_t advance() {
        _seq += 1;
        _cancel.cancel();
        _cancel = CancelToken();
        return _seq;
    }
    // Begins a new generation and leaves the old one's work running.
    std::int64_t bump() { return ++_seq; }
    std::int64_t seq() const { return _seq; }
    bool is_current(std::int64_t seq) const { return seq == _seq; }
    // Cancelled once this generation is over.
    const CancelToken& cancel() const { return _cancel; }

private:
    std::int64_t _seq = 0;
    CancelToken _cancel;
};

}  // namespace vantoli
