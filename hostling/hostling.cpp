/*
 * Loads VST2 plug-in libraries and runs one plug-in per Hostling, with a record block, PluginRT,
 * shared between the control side and the audio path. Control calls go through the Hostling
 * methods, while audio goes through plugin_process, which applies queued parameter changes before
 * it processes a block. The two sides meet in a lock word inside PluginRT, in a shadow array of
 * parameter values read and written atomically, and in two ring queues, one carrying parameter
 * changes in and one carrying window events out. load must come before the calls that reach the
 * plug-in, and close takes the lock before it shuts a plug-in down. Mapped libraries sit in a
 * process-wide table with a count per path.
 */
#include "hostling/hostling.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "vantoli/backend/vst/vst_host.h"

// Named rather than anonymous so these keep external linkage: only the library's visibility
// setting keeps them out of its interface.
namespace hostling_detail {

// Microseconds, so 50 ms: the longest a sample rate or block size change waits for the lock before
// it reports failure.
constexpr std::int64_t kFormatLockWaitUs = 50'000;
// Also microseconds, 250 ms: close waits longer than a format change, because giving up leaves the
// plug-in loaded.
constexpr std::int64_t kCloseLockWaitUs = 250'000;
// Must stay a power of two and fit the entries array of ParamQueue: slots are picked by masking
// with this number less one, and the running positions wrap at 2^32, which it must divide evenly.
constexpr std::uint32_t kParamQueueSlots = 1024;
// The same power-of-two rule holds here, against the events array of UiQueue.
constexpr std::uint32_t kUiQueueSlots = 256;
constexpr std::size_t kNameBytes = 256;
// Room beyond the name a plug-in may write: a careless one overrunning its text must not
// overrun our stack.
constexpr std::size_t kNameBuffer = 4096;

// The hostling callback every plug-in receives: bound when this library is loaded.
constexpr audioMasterCallback kHostCallback = &_host_cb;

// One mapped library per path, shared by every instance that loads it.
struct ModuleEntry {
    void* handle = nullptr;
    // Instances now holding the library. It can be 0 while handle is still set, since
    // release_module lowers the count without unmapping.
    int count = 0;
};

// Both live until the process ends, never destroyed: an instance may be closed (or destroyed) on
// any thread at any time, also while the process exits and runs its static destructors.
std::mutex& module_lock() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<std::string, ModuleEntry>& module_table() {
    static auto* t = new std::map<std::string, ModuleEntry>;
    return *t;
}

// The handle of the library, mapped now if no instance holds it yet; null when it cannot be
// mapped (with the loader's reason in `error`). `fresh` tells whether this call mapped it.
void* acquire_module(const std::string& path, bool& fresh, std::string& error) {
    // Held across dlopen as well, so two threads loading the same path cannot both map it and
    // overwrite each other's entry.
    std::lock_guard lock(module_lock());
    auto& table = module_table();
    auto it = table.find(path);
    // An entry whose count fell to 0 is taken up again here. Loading, closing and loading one path
    // gives counts 1, 0, 1, and only the first load gets fresh as true.
    if (it != table.end() && it->second.handle) {
        ++it->second.count;
        fresh = false;
        return it->second.handle;
    }
    // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at its first call
    // during processing. RTLD_LOCAL keeps entry names that plug-ins share, such as VSTPluginMain,
    // out of the symbol lookups of libraries loaded later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = ::dlerror();
        error = why ? why : "unknown error";
        return nullptr;
    }
    table[path] = ModuleEntry{h, 1};
    fresh = true;
    return h;
}

// Gives back one reference. The library stays mapped: a plug-in's threads or callbacks may still
// run code from it after its instance closed.
void release_module(const std::string& path) noexcept {
    try {
        std::lock_guard lock(module_lock());
        auto it = module_table().find(path);
        if (it != module_table().end()) it->second.count = std::max(it->second.count - 1, 0);
    } catch (...) {
        // Releasing is best-effort by design; a failure only leaves a count too high.
    }
}

// Undoes a mapping made by a load that found no plug-in in the library.
void drop_module(const std::string& path, bool fresh) noexcept {
    // Not fresh means an earlier load mapped the library, so its code may still be in use; only
    // this load's reference goes back.
    if (!fresh) {
        release_module(path);
        return;
    }
    try {
        std::lock_guard lock(module_lock());
        auto it = module_table().find(path);
        if (it != module_table().end()) {
            if (it->second.handle) ::dlclose(it->second.handle);
            // The entry goes together with the handle. If it stayed, the next acquire_module for
            // this path would hand out a handle that is already closed.
            module_table().erase(it);
        }
    } catch (...) {
        // As above: best-effort.
    }
}

// The word is a plain integer inside PluginRT, viewed as atomic for each access: 0 is free, 1 is
// held.
std::atomic_ref<std::int32_t> lock_word(PluginRT* rt) noexcept { return std::atomic_ref<std::int32_t>(rt->proc_lock); }

VstIntPtr dispatch(AEffect* e, std::int32_t opcode, std::int32_t index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
    return e->dispatcher(e, opcode, index, value, ptr, opt);
}

// Copies min(outputs, channels) channels through; the other outputs keep what they hold.
void copy_through(const AEffect* e, float** inputs, float** outputs, std::uint32_t frames,
                  std::uint32_t channels) noexcept {
    const auto outs = static_cast<std::uint32_t>(e->numOutputs);
    const std::uint32_t count = std::min(outs, channels);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A host may pass the same buffer as input and output, which needs no copy; memmove also
        // copes with buffers that partly overlap.
        if (inputs[i] != outputs[i]) std::memmove(outputs[i], inputs[i], static_cast<std::size_t>(frames) * sizeof(float));
    }
}

// The reading end of the parameter queue, for one thread at a time. The write position is loaded
// again on each turn, so a change pushed during the drain is still applied in this call. Each
// change updates the shadow value as well as the plug-in.
void drain_params(PluginRT* rt) noexcept {
    ParamQueue* q = rt->param_queue;
    AEffect* e = rt->effect;
    std::atomic_ref<std::uint32_t> write(q->write);
    std::atomic_ref<std::uint32_t> read(q->read);
    std::uint32_t r = read.load(std::memory_order_relaxed);
    while (r != write.load(std::memory_order_acquire)) {
        // Copied out before the read position moves on, because push_param may reuse the slot as
        // soon as it sees the new position. Positions run on without being reset: position 1025 is
        // slot 1.
        const ParamChange change = q->entries[r & (kParamQueueSlots - 1)];
        ++r;
        read.store(r, std::memory_order_release);
        // An index the plug-in does not have is dropped here, before it can reach the shadow array
        // or the plug-in.
        if (change.index >= 0 && change.index < rt->num_params) {
            if (rt->params) std::atomic_ref<float>(rt->params[change.index]).store(change.value, std::memory_order_relaxed);
            e->setParameter(e, change.index, change.value);
        }
    }
}

// The writing end of the parameter queue, for one thread at a time; returns false and stores
// nothing when the queue is full. The entry is written before the release store of the position,
// so drain_params never sees a position whose entry is unfinished.
bool push_param(ParamQueue* q, std::int32_t idx, float val) noexcept {
    std::atomic_ref<std::uint32_t> write(q->write);
    std::atomic_ref<std::uint32_t> read(q->read);
    const std::uint32_t w = write.load(std::memory_order_relaxed);
    // Unsigned subtraction gives the number waiting even after the positions wrap: write 5 and
    // read 4294967295 make 6. With write 1024 and read 0 the queue is full.
    if (w - read.load(std::memory_order_acquire) >= kParamQueueSlots) return false;
    q->entries[w & (kParamQueueSlots - 1)] = ParamChange{idx, val};
    write.store(w + 1, std::memory_order_release);
    return true;
}

// Reads at most kNameBytes, so a name without a terminator still ends. A failed allocation gives
// an empty name instead of an exception.
std::string name_from(const char* buf) {
    try {
        return vantoli::hostling_decode_utf8(buf, ::strnlen(buf, kNameBytes));
    } catch (...) {
        return {};
    }
}

// Spelled out instead of using std::isspace, whose answer depends on the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Turns a whole text into a number, allowing outer blanks, one sign and grouping underscores: "
// 1_000.5 " gives 1000.5, while "_1", "1_" and "1__0" are refused. On failure out keeps its value.
bool parse_number_text(const std::string& text, double& out) noexcept {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    std::string t;
    t.reserve(e - b);
    // Underscores may group digits ("1_000.5"), but only between two digits.
    for (std::size_t i = b; i < e; ++i) {
        const char c = text[i];
        if (c == '_') {
            const bool between = i > b && i + 1 < e && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                                 std::isdigit(static_cast<unsigned char>(text[i + 1]));
            if (!between) return false;
            continue;
        }
        t.push_back(c);
    }
    if (t.empty()) return false;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    bool negative = false;
    // std::from_chars takes no leading plus, so the sign is read by hand. A second sign must be
    // refused here, or "+-1" would pass as -1.
    if (*first == '+' || *first == '-') {
        negative = *first == '-';
        ++first;
        if (first == last || *first == '+' || *first == '-') return false;
    }
    double v = 0.0;
    const auto res = std::from_chars(first, last, v, std::chars_format::general);
    // The number must use up the text: "1.5x" stops at the x and is refused.
    if (res.ec != std::errc() || res.ptr != last) {
        // On a range error from_chars still reports where the number ended but leaves v alone, so
        // strtod supplies the value: "1e400" becomes infinity and "1e-400" becomes zero.
        if (res.ec != std::errc::result_out_of_range || res.ptr != last) return false;
        // Beyond the range of a double: the text still spells a number, an infinite or zero one.
        v = std::strtod(std::string(first, last).c_str(), nullptr);
    }
    out = negative ? -v : v;
    return true;
}

}  // namespace hostling_detail

using namespace hostling_detail;

namespace vantoli {

// Never waits. The strong exchange fails only when the word is really held, and the acquire order
// makes what the last holder wrote visible to the new one.
bool hostling_try_lock(PluginRT* rt) noexcept {
    if (!rt) return false;
    std::int32_t expected = 0;
    return lock_word(rt).compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// Tries again in a tight loop, without sleeping, until the lock is free or timeout_us has passed,
// so a long limit keeps a core busy. A limit of 0 still makes two attempts before it gives up.
bool hostling_lock(PluginRT* rt, std::int64_t timeout_us) noexcept {
    if (!rt) return false;
    if (hostling_try_lock(rt)) return true;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::microseconds(timeout_us);
    if (hostling_try_lock(rt)) return true;
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        if (hostling_try_lock(rt)) return true;
    }
}

// Call only after a successful lock: the word does not record its holder, so a stray call would
// free another thread's lock. On a free word it changes nothing.
void hostling_unlock(PluginRT* rt) noexcept {
    if (!rt) return;
    std::int32_t expected = 1;
    lock_word(rt).compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

// Decodes without ever failing: valid UTF-8 is copied as it is, and each broken unit becomes one
// U+FFFD, so the result is always valid UTF-8.
std::string hostling_decode_utf8(const char* p, std::size_t n) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(n);
    const auto byte = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        // Bounds for the next byte. The lead byte may narrow them for the second byte only: E0 and
        // F0 rule out overlong forms, ED rules out surrogates, and F4 rules out code points above
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else {
            // Bytes 80 to C1 and F5 to FF cannot start a sequence, so each is replaced on its own.
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid start of a sequence counts as one invalid unit.
        std::size_t j = i + 1;
        int got = 0;
        // Stops at the first byte that does not fit, or at the end of the input. For E2 82 41 it
        // accepts 82 and stops at 41, which gives one replacement.
        while (got < need && j < n && byte(j) >= lo && byte(j) <= hi) {
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need)
            out.append(p + i, j - i);
        else
            out += kReplacement;
        // Goes on at the byte that broke the sequence, not after it, so the 41 in that example
        // still comes out as "A".
        i = j;
    }
    return out;
}

// Takes a number as it is and a text through parse_number_text. Any other kind of value is
// refused, with out left alone.
bool hostling_param_value(const ParamValue& value, double& out) noexcept {
    if (const auto* d = std::get_if<double>(&value)) {
        out = *d;
        return true;
    }
    if (const auto* s = std::get_if<std::string>(&value)) return parse_number_text(*s, out);
    return false;
}

// Zeroed memory is the starting state: both queues empty, the lock free, no plug-in and no
// parameters.
Hostling::Hostling() {
    auto* ui = static_cast<UiQueue*>(std::calloc(1, sizeof(UiQueue)));
    auto* host = static_cast<HostState*>(std::calloc(1, sizeof(HostState)));
    auto* pq = static_cast<ParamQueue*>(std::calloc(1, sizeof(ParamQueue)));
    auto* rt = static_cast<PluginRT*>(std::calloc(1, sizeof(PluginRT)));
    // std::free accepts null, so whichever allocations did succeed are given back before the
    // throw.
    if (!ui || !host || !pq || !rt) {
        std::free(ui);
        std::free(host);
        std::free(pq);
        std::free(rt);
        throw std::bad_alloc();
    }
    rt->host = host;
    rt->ui_queue = ui;
    rt->param_queue = pq;
    _rt = rt;
}

Hostling::~Hostling() {
    try {
        close();
    } catch (...) {
        // close never throws; destruction must not either.
    }
    if (_loaded) {
        // The audio thread never let go of the plug-in: its records may still be in use, so they
        // are left to the process rather than freed under it.
        return;
    }
    std::free(_rt->ui_queue);
    std::free(_rt->param_queue);
    // The shadow array comes from new[] in load, unlike its neighbours, which come from calloc;
    // each must go back the way it came.
    delete[] _rt->params;
    std::free(_rt->host);
    std::free(_rt);
}

bool Hostling::plugin_open() const noexcept { return _loaded != 0 && _rt->effect != nullptr; }

// Does nothing if a plug-in is already loaded, even for another path. A failure throws and leaves
// _loaded at 0, so a load can be tried again on the same object.
void Hostling::load(const std::string& dll_path, double sample_rate, std::int32_t block_size) {
    if (_loaded) return;
    bool fresh = false;
    std::string why;
    void* module = acquire_module(dll_path, fresh, why);
    if (!module) throw std::runtime_error("LoadLibraryA failed: " + why);
    _rt->module = module;
    _dll_path = dll_path;
    // Filled in before the entry function runs, so the rate, block size and tempo are already
    // there when plug-in code first gets control.
    set_host_state(sample_rate, block_size);

    auto entry = reinterpret_cast<VstPluginEntryProc>(::dlsym(module, "VSTPluginMain"));
    // Older VST2 plug-ins export their entry point as "main".
    if (!entry) entry = reinterpret_cast<VstPluginEntryProc>(::dlsym(module, "main"));
    AEffect* effect = entry ? entry(kHostCallback) : nullptr;
    if (!effect) {
        drop_module(dll_path, fresh);
        _rt->module = nullptr;
        throw std::runtime_error("Failed to create AEffect (VSTPluginMain/main not found or returned NULL)");
    }

    _rt->effect = effect;
    // Set before effOpen, since a plug-in may call the host while it opens; the pointer leads from
    // the effect back to this instance's records.
    effect->user = _rt;
    // Makes plugin_process pass the first block through instead of giving it to the plug-in.
    _rt->skip_blocks = 1;
    _num_inputs = effect->numInputs;
    _num_outputs = effect->numOutputs;

    if (effect->dispatcher) {
        dispatch(effect, vst2::effOpen);
        dispatch(effect, vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sample_rate));
        dispatch(effect, vst2::effSetBlockSize, 0, block_size);
        dispatch(effect, vst2::effStartProcess);
    }

    const std::int32_t n = effect->numParams > 0 ? effect->numParams : 0;
    if (n > 0) {
        // The nothrow form lets the clean-up below run before the exception leaves. The values
        // start at 0 and stay so if the plug-in has no getParameter.
        float* shadow = new (std::nothrow) float[static_cast<std::size_t>(n)]();
        if (!shadow) {
            // Leave the instance empty and the plug-in closed, as if the load never happened.
            if (effect->dispatcher) {
                dispatch(effect, vst2::effStopProcess);
                dispatch(effect, vst2::effMainsChanged, 0, 0);
                dispatch(effect, vst2::effClose);
            }
            _rt->effect = nullptr;
            release_module(dll_path);
            _rt->module = nullptr;
            throw std::bad_alloc();
        }
        // close keeps the shadow array, so a second load on this object must free the one from the
        // first.
        delete[] _rt->params;
        _rt->params = shadow;
        if (effect->getParameter)
            for (std::int32_t i = 0; i < n; ++i) shadow[i] = effect->getParameter(effect, i);
    }
    _rt->num_params = n;
    // Set last: the parameter getters check it before they use the array and its count.
    _loaded = 1;
}

// Shuts the plug-in down and gives back its library reference. If the lock cannot be had in time
// nothing is changed and _loaded stays set, so close can be called again later.
void Hostling::close() {
    if (!_loaded) return;
    AEffect* e = _rt->effect;
    if (e && e->dispatcher) {
        // The shutdown calls must never reach the plug-in while the audio thread is inside it.
        if (!hostling_lock(_rt, kCloseLockWaitUs)) return;
        // The editor belongs to the plug-in, so it has to be closed before effClose.
        if (_editor_open && (e->flags & vst2::effFlagsHasEditor)) dispatch(e, vst2::effEditClose);
        dispatch(e, vst2::effStopProcess);
        dispatch(e, vst2::effMainsChanged, 0, 0);
        dispatch(e, vst2::effClose);
        _editor_open = 0;
        // Cleared while the lock is still held, so whoever takes the lock next finds no effect,
        // and plugin_process then returns at once.
        _rt->effect = nullptr;
        hostling_unlock(_rt);
    } else {
        _editor_open = 0;
        _rt->effect = nullptr;
    }
    if (_rt->module) {
        release_module(_dll_path);
        _rt->module = nullptr;
    }
    _loaded = 0;
}

std::int32_t Hostling::unique_id() { return plugin_open() ? _rt->effect->uniqueID : 0; }

HostlingIdentity Hostling::get_identity() {
    HostlingIdentity id;
    if (!plugin_open()) return id;
    AEffect* e = _rt->effect;
    std::string names[3];
    if (e->dispatcher) {
        const std::int32_t opcodes[3] = {vst2::effGetEffectName, vst2::effGetVendorString, vst2::effGetProductString};
        for (int k = 0; k < 3; ++k) {
            // Zeroed for each request, so a plug-in that ignores one leaves an empty name, not the
            // previous text.
            char buf[kNameBuffer] = {};
            dispatch(e, opcodes[k], 0, 0, buf);
            names[k] = name_from(buf);
        }
    }
    id.unique_id = e->uniqueID;
    id.effect_name = std::move(names[0]);
    id.vendor = std::move(names[1]);
    id.product = std::move(names[2]);
    return id;
}

// Eight upper-case hex digits of the id as unsigned: 1 gives "vst2:00000001" and -1 gives
// "vst2:FFFFFFFF". With no plug-in open the id counts as 0.
std::string Hostling::type_key() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<std::uint32_t>(unique_id()));
    return std::string("vst2:") + buf;
}

void Hostling::set_host_state(double sample_rate, std::int32_t block_size) {
    HostState* h = _rt->host;
    h->sample_rate = sample_rate;
    h->block_size = block_size;
    h->reserved_a = 0;
    h->tempo = 120.0;
    h->time_sig_numerator = 4;
    h->time_sig_denominator = 4;
    h->time_info = VstTimeInfo{};
    // The rate is held twice, in the host state and in its time info, and update_sample_rate must
    // change both together.
    h->time_info.sampleRate = sample_rate;
    h->time_info.tempo = 120.0;
    h->time_info.timeSigNumerator = 4;
    h->time_info.timeSigDenominator = 4;
    // These flags mark the tempo and time signature as filled in and report the transport as
    // playing; without them a plug-in would ignore the values above.
    h->time_info.flags = vst2::kVstTransportPlaying | vst2::kVstTempoValid | vst2::kVstTimeSigValid;
}

// Returns false with nothing changed if no plug-in is open, it has no dispatcher, or the lock
// stays taken for the whole wait.
bool Hostling::update_sample_rate(double sample_rate) {
    if (!plugin_open() || !_rt->effect->dispatcher) return false;
    if (!hostling_lock(_rt, kFormatLockWaitUs)) return false;
    _rt->host->sample_rate = sample_rate;
    _rt->host->time_info.sampleRate = sample_rate;
    dispatch(_rt->effect, vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sample_rate));
    // The next block is copied through, so the plug-in's first processed block at the new rate
    // comes one block later.
    _rt->skip_blocks = 1;
    hostling_unlock(_rt);
    return true;
}

bool Hostling::update_block_size(std::int32_t block_size) {
    if (!plugin_open() || !_rt->effect->dispatcher) return false;
    if (block_size <= 0) return false;
    if (!hostling_lock(_rt, kFormatLockWaitUs)) return false;
    _rt->host->block_size = block_size;
    dispatch(_rt->effect, vst2::effSetBlockSize, 0, block_size);
    _rt->skip_blocks = 1;
    hostling_unlock(_rt);
    return true;
}

std::int32_t Hostling::num_params() { return _loaded ? _rt->num_params : 0; }

// Answers from the shadow array, so it needs no lock and does not call the plug-in. An index out
// of range gives 0.
float Hostling::get_param(std::int32_t idx) {
    if (!_loaded || !_rt->params || idx < 0 || idx >= _rt->num_params) return 0.0f;
    return std::atomic_ref<float>(_rt->params[idx]).load(std::memory_order_relaxed);
}

// Copies the plug-in's own values into the shadow array. It tries the lock once and returns false
// if it is busy, leaving the old values.
bool Hostling::refresh_params_shadow() {
    if (!plugin_open() || !_rt->params || _rt->num_params == 0 || !_rt->effect->getParameter) return false;
    if (!hostling_try_lock(_rt)) return false;
    AEffect* e = _rt->effect;
    for (std::int32_t i = 0; i < _rt->num_params; ++i)
        std::atomic_ref<float>(_rt->params[i]).store(e->getParameter(e, i), std::memory_order_relaxed);
    hostling_unlock(_rt);
    return true;
}

void Hostling::set_param(std::int32_t idx, float val, bool apply_now) {
    if (!plugin_open() || idx < 0 || idx >= _rt->num_params) return;
    // Stored first, so get_param shows the new value at once, even while the change is still in
    // the queue.
    if (_rt->params) std::atomic_ref<float>(_rt->params[idx]).store(val, std::memory_order_relaxed);
    AEffect* e = _rt->effect;
    // Calls the plug-in directly only if the lock is free at this moment. Otherwise the change is
    // queued and reaches the plug-in at the next plugin_process.
    if (apply_now && e->setParameter && hostling_try_lock(_rt)) {
        e->setParameter(e, idx, val);
        hostling_unlock(_rt);
        return;
    }
    push_param(_rt->param_queue, idx, val);
}

std::vector<double> Hostling::get_params_bulk() {
    std::vector<double> out;
    if (!_loaded || !_rt->params) return out;
    out.reserve(static_cast<std::size_t>(_rt->num_params));
    for (std::int32_t i = 0; i < _rt->num_params; ++i)
        out.push_back(std::atomic_ref<float>(_rt->params[i]).load(std::memory_order_relaxed));
    return out;
}

// Values go to parameters by position. One that is no number is skipped but keeps its place: 0.5,
// "x", 0.25 sets parameters 0 and 2 and leaves 1 alone. Surplus values are ignored.
void Hostling::set_params_bulk(const std::vector<ParamValue>& values, bool apply_now) {
    if (!_loaded) return;
    const std::size_t count = std::min(static_cast<std::size_t>(_rt->num_params), values.size());
    for (std::size_t i = 0; i < count; ++i) {
        double v = 0.0;
        if (!hostling_param_value(values[i], v)) continue;
        try {
            set_param(static_cast<std::int32_t>(i), static_cast<float>(v), apply_now);
        } catch (...) {
            // One parameter that cannot be set must not keep the others from being set.
        }
    }
}

std::int32_t Hostling::num_inputs() { return _num_inputs; }

std::int32_t Hostling::num_outputs() { return _num_outputs; }

bool Hostling::has_editor() { return plugin_open() && (_rt->effect->flags & vst2::effFlagsHasEditor) != 0; }

void Hostling::open_editor(std::uintptr_t parent_hwnd) {
    if (!plugin_open()) return;
    // _editor_open keeps effEditOpen and effEditClose in pairs: a second open, or a close without
    // an open, does nothing.
    if (!has_editor() || _editor_open) return;
    if (_rt->effect->dispatcher)
        dispatch(_rt->effect, vst2::effEditOpen, 0, 0, reinterpret_cast<void*>(parent_hwnd));
    _editor_open = 1;
}

void Hostling::close_editor() {
    if (!plugin_open()) return;
    if (!has_editor() || !_editor_open) return;
    if (_rt->effect->dispatcher) dispatch(_rt->effect, vst2::effEditClose);
    _editor_open = 0;
}

// The address of the records that plugin_process takes. The destructor frees them once the plug-in
// is closed, so a user of the address must be finished by then.
std::uintptr_t Hostling::rt_ptr() { return reinterpret_cast<std::uintptr_t>(_rt); }

std::pair<int, int> Hostling::get_editor_rect() {
    AEffect* e = _rt->effect;
    if (!e || !e->dispatcher) return {0, 0};
    ERect* rect = nullptr;
    // The plug-in points rect at a rectangle of its own, which is read here and not freed. Left
    // 10, right 410, top 0 and bottom 300 give 400 by 300.
    const VstIntPtr res = dispatch(e, vst2::effEditGetRect, 0, 0, &rect);
    if (res == 0 || !rect) return {0, 0};
    return {rect->right - rect->left, rect->bottom - rect->top};
}

// The reading end of the window event queue, for one thread at a time; it empties the queue and
// returns the events in order.
std::vector<HostlingUiEvent> Hostling::poll_ui_events() {
    std::vector<HostlingUiEvent> out;
    UiQueue* q = _rt->ui_queue;
    std::atomic_ref<std::uint32_t> write(q->write);
    std::atomic_ref<std::uint32_t> read(q->read);
    std::uint32_t r = read.load(std::memory_order_relaxed);
    while (r != write.load(std::memory_order_acquire)) {
        const UiEvent ev = q->events[r & (kUiQueueSlots - 1)];
        ++r;
        read.store(r, std::memory_order_release);
        // Events of any other type are taken off the queue and dropped.
        if (ev.type == 1) out.push_back(HostlingUiEvent{"size_window", ev.arg1, ev.arg2});
    }
    return out;
}

// 0 means that no instance holds the library, not that it is unmapped.
int Hostling::module_refcount(const std::string& dll_path) {
    std::lock_guard lock(module_lock());
    auto it = module_table().find(dll_path);
    return it == module_table().end() ? 0 : it->second.count;
}

}  // namespace vantoli

extern "C" {

// The writing end of the queue that poll_ui_events reads, with the same ordering as push_param.
// Returns 0 and drops the event when 256 are already waiting.
int uiq_push(UiQueue* queue, UiEvent event) {
    std::atomic_ref<std::uint32_t> write(queue->write);
    std::atomic_ref<std::uint32_t> read(queue->read);
    const std::uint32_t w = write.load(std::memory_order_relaxed);
    if (w - read.load(std::memory_order_acquire) >= kUiQueueSlots) return 0;
    queue->events[w & (kUiQueueSlots - 1)] = event;
    write.store(w + 1, std::memory_order_release);
    return 1;
}

// Runs one block. It does not take the lock itself, so keeping it apart from close depends on the
// caller holding the lock around it.
void plugin_process(PluginRT* rt, float** inputs, float** outputs, std::uint32_t frames, std::uint32_t channels) {
    if (!rt || !rt->effect) return;
    AEffect* e = rt->effect;
    // Comes before the pass-through cases, so queued changes are applied even in a block the
    // plug-in does not process.
    if (e->setParameter && rt->param_queue) drain_params(rt);
    if (!e->processReplacing) {
        copy_through(e, inputs, outputs, frames, channels);
        return;
    }
    if (rt->skip_blocks > 0) {
        copy_through(e, inputs, outputs, frames, channels);
        --rt->skip_blocks;
        return;
    }
    e->processReplacing(e, inputs, outputs, static_cast<std::int32_t>(frames));
}

}  // extern "C"
