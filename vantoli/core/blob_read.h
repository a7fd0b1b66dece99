#pragma once

// What an owner made of the blob storage handed it from the state file. Only damage is put
// aside: a blob read whole needs nothing, one read with parts left out and one that is damaged
// beyond reading are copied beside the state file before the key is written again, and one that
// could not be read because the machine could not provide what reading it needed (memory, a
// library's set-up) is no damage at all. That one is kept as stored: its owner writes nothing
// over it for the rest of the session.

#include <QVariantMap>
#include <exception>
#include <string>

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

// Whether a failure says nothing of the data being read: memory that could not be had
// (std::bad_alloc) or a library that could not be set up (ResourceError).
bool is_resource_failure(const std::exception& e) noexcept;

// The same for the exception in flight; false outside a handler or for one of another kind.
bool current_is_resource_failure() noexcept;

}  // namespace vantoli
