#pragma once

// Part of the transport service (its public interface is transport_service.h): the generation of
// the asynchronous starts. Play, stop, close and the start of seek buffering begin a new
// generation; a network start or seek buffer of an older one does nothing when it next looks,
// and whatever it waits for is cancelled through the generation's token.

#include <cstdint>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

// Not thread-safe: the transport uses it under its state lock.
class TransportGeneration {
public:
    // Each generation's token is a child of `parent`, so cancelling that cancels them all.
    explicit TransportGeneration(CancelToken parent) : _parent(std::move(parent)), _token(_parent.child()) {}

    // Begins a new generation: the old one's token is cancelled. Returns the new number.
    std::int64_t advance() {
        _seq += 1;
        _token.cancel();
        _token = _parent.child();
        return _seq;
    }
    std::int64_t seq() const { return _seq; }
    bool is_current(std::int64_t seq) const { return seq == _seq; }
    // Cancelled once this generation is over.
    const CancelToken& token() const { return _token; }

private:
    CancelToken _parent;
    std::int64_t _seq = 0;
    CancelToken _token;
};

}  // namespace vantoli
