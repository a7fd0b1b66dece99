#pragma once

// What an owner made of the blob storage handed it from the state file. Only damage is put
// aside: a blob read whole needs nothing, one read with parts left out and one that is damaged
// beyond reading are copied beside the state file before the key is written again, and one that
// could not be read because the machine could not provide what reading it needed (memory, a
// library's set-up) is no damage at all. That one is kept as stored: its owner writes nothing
// over it for the rest of the session.

#include <QVariantMap>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "vantoli/core/bus_api_payloads.h"

namespace vantoli {

struct BlobRead {
    enum class Outcome { Read, Damaged, Unavailable };

    Outcome outcome = Outcome::Read;
    // With Read: the parts left out, as ST_SET_ASIDE_BLOB names them (SET_ASIDE_LOST_*); empty
    // when everything was read.
    QVariantMap lost;
    // With Damaged or Unavailable: what went wrong, for the log.
    std::string why;

    static BlobRead read(QVariantMap lost = {}) { return BlobRead{Outcome::Read, std::move(lost), {}}; }
    static BlobRead damaged(std::string why) { return BlobRead{Outcome::Damaged, {}, std::move(why)}; }
    static BlobRead unavailable(std::string why) { return BlobRead{Outcome::Unavailable, {}, std::move(why)}; }

    bool read_whole() const { return outcome == Outcome::Read && lost.isEmpty(); }
    bool read_at_all() const { return outcome == Outcome::Read; }
    // Whether storage is to keep a copy of the blob: something of it could not be read.
    bool owes_copy() const { return outcome == Outcome::Damaged || (outcome == Outcome::Read && !lost.isEmpty()); }
    bool unavailable() const { return outcome == Outcome::Unavailable; }
};

// What an owner made of storage's hand-over of its stored state (its import message from
// T_STORAGE, wire::StoredImport): the stored blob, or, when that one cannot be read whole and the
// blob of the save before can (or can be read at all where the stored one cannot), that one. What
// goes back to storage, each as an ST_SET_ASIDE_BLOB payload: a blob not read whole, for the copy
// it is owed, marked when the save before's took its place. A blob that could not be read for
// want of memory decides nothing: it is neither handed back nor fallen back from.
struct StoredChoice {
    BlobRead read;          // of the blob the owner holds now
    bool restored = false;  // the save before's blob was taken
    std::vector<wire::SetAsideBlob> hand_back;
};

// `read(bytes)` reads a blob into the owner (as its import does, each call replacing what the one
// before took) and tells what it made of it; the last call it gets is on the blob chosen.
template <typename Read>
StoredChoice read_stored(std::int64_t key, const wire::StoredImport& stored, Read&& read) {
    const auto owed = [&](const QByteArray& blob, const BlobRead& r) {
        std::vector<wire::SetAsideBlob> out;
        if (r.owes_copy())
            out.push_back({key, blob, r.lost.isEmpty() ? std::nullopt : std::optional(r.lost), false});
        return out;
    };
    StoredChoice out{read(stored.blob), false, {}};
    if (out.read.read_whole() || out.read.unavailable() || stored.previous.isEmpty()) {
        out.hand_back = owed(stored.blob, out.read);
        return out;
    }
    const BlobRead first = out.read;
    const BlobRead before = read(stored.previous);
    if (before.read_whole() || (before.read_at_all() && !first.read_at_all())) {
        out.read = before;
        out.restored = true;
        out.hand_back.push_back({key, stored.blob, std::nullopt, true});
        for (wire::SetAsideBlob& b : owed(stored.previous, before)) out.hand_back.push_back(std::move(b));
        return out;
    }
    // The save before's is no better: the stored blob as it reads.
    out.read = read(stored.blob);
    out.hand_back = owed(stored.blob, out.read);
    return out;
}

// Whether a failure says nothing of the data being read: memory that could not be had
// (std::bad_alloc) or a library that could not be set up (ResourceError).
bool is_resource_failure(const std::exception& e) noexcept;

// The same for the exception in flight; false outside a handler or for one of another kind.
bool current_is_resource_failure() noexcept;

}  // namespace vantoli
