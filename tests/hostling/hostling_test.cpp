// One plug-in instance over the test plug-ins: loading, identity, the format updates under the
// processing lock, parameters and their queue, the real-time entry, the editor and its UI queue.
#include "hostling/hostling.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "vantoli/backend/vst/vst_host.h"

namespace vantoli {
namespace {

using test::FixtureLib;

// rt_ptr() hands the address out as an integer. It stays the same across load and close, so a test
// may keep the result for as long as the Hostling lives.
PluginRT* rt_of(Hostling& h) { return reinterpret_cast<PluginRT*>(h.rt_ptr()); }

// Each test gets its own copy of the plug-in library, so the configuration and the call log are
// its own and the module table starts empty for that path.
class HostlingTest : public ::testing::Test {
protected:
    // The order of these members matters: the copy needs the directory and lib needs the copy's
    // path. Destruction runs in reverse, so lib goes before the directory is removed.
    QTemporaryDir dir;
    std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    FixtureLib lib{gain};

    // Settings in lib.config() that shape the plug-in, such as its channel or parameter count,
    // have to be made before this call. A failed load throws and so fails the test.
    std::unique_ptr<Hostling> loaded(double sr = 44100.0, int bs = 512) {
        auto h = std::make_unique<Hostling>();
        h->load(gain, sr, bs);
        return h;
    }
};

TEST_F(HostlingTest, LoadOpensThePluginWithTheFormatAndCloseShutsItDown) {
    auto h = std::make_unique<Hostling>();
    // The runtime block exists before any plug-in is loaded. The address is compared again after
    // load and after close, because other code may hold on to it.
    const std::uintptr_t before = h->rt_ptr();
    EXPECT_NE(before, 0u);
    // With nothing loaded the key is built from an id of 0.
    EXPECT_EQ(h->type_key(), "vst2:00000000");
    EXPECT_EQ(h->get_identity(), HostlingIdentity{});

    h->load(gain, 44100.0, 256);
    PluginRT* rt = rt_of(*h);
    ASSERT_NE(rt->effect, nullptr);
    EXPECT_EQ(rt->effect->user, rt);
    // One block is due to be bypassed after a load; the processing tests below show it being
    // copied through.
    EXPECT_EQ(rt->skip_blocks, 1);
    EXPECT_EQ(rt->host->sample_rate, 44100.0);
    EXPECT_EQ(rt->host->block_size, 256);
    EXPECT_EQ(rt->host->time_info.sampleRate, 44100.0);
    EXPECT_EQ(rt->host->time_info.flags, 0x2402);
    EXPECT_EQ(rt->host->tempo, 120.0);
    // Kept in a local because close() clears rt->effect, while the call log is still asked for
    // this instance afterwards.
    const AEffect* effect = rt->effect;
    const auto calls = lib.calls();
    // Exactly four calls: load does not ask for the name, vendor or product. The format must be
    // set before processing starts.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].opcode, vst2::effOpen);
    EXPECT_EQ(calls[1].opcode, vst2::effSetSampleRate);
    EXPECT_EQ(calls[1].opt, 44100.0f);
    EXPECT_EQ(calls[2].opcode, vst2::effSetBlockSize);
    EXPECT_EQ(calls[2].value, 256);
    EXPECT_EQ(calls[3].opcode, vst2::effStartProcess);

    // This call is what puts the three text queries into the log checked after close.
    EXPECT_EQ(h->get_identity(), (HostlingIdentity{0x56674E31, "Vantoli Gain", "Vantoli Tests", "Gain Fixture"}));
    EXPECT_EQ(h->type_key(), "vst2:56674E31");
    EXPECT_EQ(h->num_inputs(), 2);
    EXPECT_EQ(h->num_outputs(), 2);
    EXPECT_EQ(h->num_params(), 3);
    EXPECT_EQ(h->get_params_bulk(), (std::vector<double>{1.0, 0.25, 0.5}));
    EXPECT_EQ(h->rt_ptr(), before);

    h->close();
    EXPECT_FALSE(h->is_loaded());
    EXPECT_EQ(rt->effect, nullptr);
    EXPECT_EQ(rt->module, nullptr);
    // The whole life of the instance in order. Shutdown mirrors the start: processing stops, then
    // the mains call, and effClose comes last.
    EXPECT_EQ(lib.opcodes(effect), (std::vector<std::int32_t>{vst2::effOpen, vst2::effSetSampleRate,
                                                              vst2::effSetBlockSize, vst2::effStartProcess,
                                                              vst2::effGetEffectName, vst2::effGetVendorString,
                                                              vst2::effGetProductString, vst2::effStopProcess, vst2::effMainsChanged,
                                                              vst2::effClose}));
    EXPECT_EQ(lib.open_instances(), 0);
    EXPECT_EQ(h->num_inputs(), 2) << "kept from the last load";
    // Unlike the channel counts, the parameter count drops to 0, so no index is valid on a closed
    // instance.
    EXPECT_EQ(h->num_params(), 0);
    EXPECT_TRUE(h->get_params_bulk().empty());
    EXPECT_EQ(h->rt_ptr(), before);

    h->load(gain, 48000.0, 512);
    EXPECT_TRUE(h->is_loaded()) << "an instance opens again after close";
}

TEST_F(HostlingTest, ASecondLoadKeepsTheFirstPlugin) {
    auto h = loaded();
    const std::string other = test::copy_vst_fixture("vst_chunk", dir.path());
    // A load on an open instance is ignored without an error. The refcount of 0 for the other path
    // shows that it was not even taken into the module table.
    h->load(other, 8000.0, 64);
    EXPECT_EQ(h->dll_path(), gain);
    EXPECT_EQ(rt_of(*h)->host->sample_rate, 44100.0);
    EXPECT_EQ(lib.open_instances(), 1);
    EXPECT_EQ(Hostling::module_refcount(other), 0);
}

TEST_F(HostlingTest, InstancesOfOnePathShareOneMappingThatOutlivesThem) {
    auto a = loaded();
    auto b = loaded();
    EXPECT_EQ(Hostling::module_refcount(gain), 2);
    void* module = rt_of(*a)->module;
    EXPECT_EQ(rt_of(*b)->module, module);
    // The count follows open instances, not the mapping. At 0 the library is still mapped, which
    // is why the third instance gets the same module handle.
    a->close();
    b->close();
    EXPECT_EQ(Hostling::module_refcount(gain), 0);
    auto c = loaded();
    EXPECT_EQ(Hostling::module_refcount(gain), 1);
    EXPECT_EQ(rt_of(*c)->module, module) << "the library stayed mapped";
}

TEST_F(HostlingTest, LibrariesWithoutAPluginFailWithTheirReason) {
    // A file that exists but is no library, to tell this case apart from the missing one. Both
    // must fail at the library load.
    const QString text = dir.path() + "/notes.so";
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a library\n");
    }
    const std::string no_plugin = "Failed to create AEffect (VSTPluginMain/main not found or returned NULL)";
    struct Case {
        std::string path;
        std::string message_start;
    } cases[] = {
        {dir.path().toStdString() + "/missing.so", "LoadLibraryA failed: "},
        {text.toStdString(), "LoadLibraryA failed: "},
        {test::copy_vst_fixture("vst_no_entry", dir.path()), no_plugin},
        {test::copy_vst_fixture("vst_null_entry", dir.path()), no_plugin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Hostling h;
        try {
            h.load(c.path, 44100.0, 512);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // rest of the message is the system loader's own text and may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
        // A failed load leaves nothing behind, even for the two fixtures whose library could be
        // opened and only the plug-in creation failed.
        EXPECT_FALSE(h.is_loaded());
        EXPECT_EQ(rt_of(h)->module, nullptr);
        EXPECT_EQ(Hostling::module_refcount(c.path), 0);
        h.close();  // nothing to close
    }
}

TEST_F(HostlingTest, AnEntryNamedMainIsTakenWhenThereIsNoOther) {
    Hostling h;
    h.load(test::copy_vst_fixture("vst_gain_main", dir.path()), 44100.0, 512);
    EXPECT_TRUE(h.is_loaded());
    // The same id as the gain plug-in shows that a working effect came out of this entry, not just
    // a mapped library.
    EXPECT_EQ(h.type_key(), "vst2:56674E31");
}

TEST_F(HostlingTest, IdentityTextsAreReadUpToTheirEndAndRepaired) {
    FixtureConfig& c = lib.config();
    std::memset(c.effect_name, 'A', 256);  // all 256 bytes, no end mark
    c.effect_name_len = 256;
    // The literal is split because a hex escape takes as many hex digits as follow: "\xffd" would
    // swallow the d of "dor". The sizeof bad - 1 below leaves out the end mark.
    const char bad[] = "Ven\xff" "dor\xe2\x82";  // a stray byte and a cut-off sequence
    std::memcpy(c.vendor, bad, sizeof bad - 1);
    c.vendor_len = sizeof bad - 1;
    c.product_len = 0;
    c.unique_id = -1;
    auto h = loaded();
    const HostlingIdentity id = h->get_identity();
    // With no end mark in the buffer, reading has to stop at 256 bytes by itself.
    EXPECT_EQ(id.effect_name, std::string(256, 'A'));
    EXPECT_EQ(id.vendor, "Ven\xEF\xBF\xBD" "dor\xEF\xBF\xBD");
    EXPECT_EQ(id.product, "");
    EXPECT_EQ(id.unique_id, -1);
    // The key prints the id as its unsigned 32-bit pattern, so -1 becomes FFFFFFFF.
    EXPECT_EQ(h->type_key(), "vst2:FFFFFFFF");
}

TEST(HostlingText, InvalidUtf8BecomesOneReplacementPerBrokenSequence) {
    // U+FFFD in UTF-8. Bytes that form a valid start of a sequence share one mark; a byte that
    // cannot continue gets its own. F0 9F 8E is a good start, so one mark, but A0 may not follow
    // ED, so ED A0 80 gives three.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"\xC0\xAF", r + r},             // overlong
        {"\xED\xA0\x80", r + r + r},     // a surrogate
        {"\xF0\x9F\x8E", r},             // a four-byte sequence cut short
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"a\x80" "b", "a" + r + "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostling_decode_utf8(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST(HostlingText, ParameterValuesReadNumbersAndNumberTexts) {
    // Number texts may have blanks around them, a sign, an exponent and single underscores between
    // digits. A doubled underscore or sign is refused, as is an empty text, while "inf" passes, so
    // callers can receive a value that is not finite.
    const struct {
        ParamValue in;
        bool ok;
        double out;
    } cases[] = {
        {0.5, true, 0.5},         {std::string("0.25"), true, 0.25}, {std::string(" -1e-2\n"), true, -0.01},
        {std::string("+3"), true, 3.0}, {std::string("1_000.5"), true, 1000.5}, {std::string("abc"), false, 0},
        {std::string(""), false, 0},    {std::string("1__0"), false, 0},   {std::string("--1"), false, 0},
        {std::monostate{}, false, 0},   {std::string("inf"), true, INFINITY},
    };
    for (const auto& c : cases) {
        double v = 0;
        EXPECT_EQ(hostling_param_value(c.in, v), c.ok);
        // On failure the content of v is not part of the contract and is not looked at.
        if (c.ok) {
            EXPECT_EQ(v, c.out);
        }
    }
}

TEST_F(HostlingTest, FormatUpdatesWaitForTheProcessingLockAndBypassOneBlock) {
    auto h = loaded(44100.0, 512);
    PluginRT* rt = rt_of(*h);
    // Cleared by hand so that the 1 seen later can only come from the update.
    rt->skip_blocks = 0;
    const std::size_t calls_before = lib.calls().size();

    EXPECT_FALSE(h->update_block_size(0));
    EXPECT_EQ(lib.calls().size(), calls_before) << "a size of 0 never reaches the plug-in";

    ASSERT_TRUE(hostling_try_lock(rt));  // as the audio thread holds it while processing
    // The lock is held by this same thread, yet the updates return false and change nothing: not
    // the host fields, the skip counter or the call log. The caller has to try again later.
    EXPECT_FALSE(h->update_sample_rate(96000.0));
    EXPECT_FALSE(h->update_block_size(128));
    EXPECT_EQ(rt->host->sample_rate, 44100.0);
    EXPECT_EQ(rt->host->block_size, 512);
    EXPECT_EQ(rt->skip_blocks, 0);
    EXPECT_EQ(lib.calls().size(), calls_before);
    hostling_unlock(rt);

    EXPECT_TRUE(h->update_sample_rate(96000.0));
    EXPECT_EQ(rt->host->sample_rate, 96000.0);
    EXPECT_EQ(rt->host->time_info.sampleRate, 96000.0);
    EXPECT_EQ(rt->skip_blocks, 1);
    EXPECT_TRUE(h->update_block_size(128));
    EXPECT_EQ(rt->host->block_size, 128);
    // A block size update leaves the sample rate from the previous update in place.
    EXPECT_EQ(rt->host->time_info.sampleRate, 96000.0);
    const auto calls = lib.calls();
    ASSERT_EQ(calls.size(), calls_before + 2);
    EXPECT_EQ(calls[calls_before].opcode, vst2::effSetSampleRate);
    EXPECT_EQ(calls[calls_before].opt, 96000.0f);
    EXPECT_EQ(calls[calls_before + 1].opcode, vst2::effSetBlockSize);
    EXPECT_EQ(calls[calls_before + 1].value, 128);
    // The updates took the lock themselves and must give it back, or the next audio block could
    // not run.
    EXPECT_EQ(rt->proc_lock, 0);

    Hostling empty;
    EXPECT_FALSE(empty.update_sample_rate(48000.0));
    EXPECT_FALSE(empty.update_block_size(256));
}

// Runs one stereo block of `in` through the instance as the chain does, lock held.
std::vector<float> process_block(Hostling& h, const std::vector<float>& in, std::vector<float> out) {
    PluginRT* rt = reinterpret_cast<PluginRT*>(h.rt_ptr());
    // The input is planar, first half left and second half right: {1, 2, 3, 4} is 2 frames with
    // left {1, 2} and right {3, 4}. The result uses the same layout. Callers prefill out, so
    // samples that nobody wrote keep their old value.
    const std::size_t frames = in.size() / 2;
    std::vector<float> left(in.begin(), in.begin() + frames), right(in.begin() + frames, in.end());
    float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {out.data(), out.data() + frames};
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(hostling_try_lock(rt));
    plugin_process(rt, inputs, outputs, static_cast<std::uint32_t>(frames), 2);
    hostling_unlock(rt);
    return out;
}

TEST_F(HostlingTest, TheBlockAfterLoadOrAFormatChangeIsCopiedThrough) {
    auto h = loaded();
    h->set_param(0, 0.5f, false);
    const std::vector<float> in = {1, 2, 3, 4};
    EXPECT_EQ(process_block(*h, in, std::vector<float>(4, 9)), in);
    EXPECT_EQ(rt_of(*h)->skip_blocks, 0);
    EXPECT_EQ(h->get_param(0), 0.5f) << "the queued change was applied before the copied block";
    // The bypass lasts one block. From here the gain of 0.5 is heard: 1, 2, 3, 4 become 0.5, 1,
    // 1.5, 2. The rate change below arms the bypass for one more block.
    EXPECT_EQ(process_block(*h, in, std::vector<float>(4, 9)), (std::vector<float>{0.5f, 1, 1.5f, 2}));
    ASSERT_TRUE(h->update_sample_rate(22050.0));
    EXPECT_EQ(process_block(*h, in, std::vector<float>(4, 9)), in);
    EXPECT_EQ(process_block(*h, in, std::vector<float>(4, 9)), (std::vector<float>{0.5f, 1, 1.5f, 2}));
}

TEST_F(HostlingTest, AMonoPluginCopiesOnlyItsOwnChannelWhileBypassed) {
    lib.config().num_outputs = 1;
    lib.config().num_inputs = 1;
    auto h = loaded();
    // With one output only the left half is copied; the right half keeps its 9s even though the
    // block has two channels.
    EXPECT_EQ(process_block(*h, {1, 2, 3, 4}, std::vector<float>(4, 9)), (std::vector<float>{1, 2, 9, 9}));
}

TEST_F(HostlingTest, ProcessingWithoutAnOpenPluginLeavesTheOutputsAlone) {
    // A null runtime must return before the null buffers are touched.
    plugin_process(nullptr, nullptr, nullptr, 16, 2);
    auto h = loaded();
    h->close();
    // The lock still works after close, so a chain that runs on with a closed instance gets its
    // buffers back unchanged.
    EXPECT_EQ(process_block(*h, {1, 2, 3, 4}, std::vector<float>(4, 9)), std::vector<float>(4, 9));
}

TEST_F(HostlingTest, ParameterChangesQueueUntilTheAudioThreadDrainsThem) {
    auto h = loaded();
    PluginRT* rt = rt_of(*h);
    FixtureInstance* inst = test::fixture_instance(h->rt_ptr());
    EXPECT_EQ(h->get_param(-1), 0.0f);
    EXPECT_EQ(h->get_param(3), 0.0f);
    h->set_param(3, 0.9f);  // out of range: ignored
    EXPECT_EQ(rt->param_queue->write, 0u);

    // Dividing by 2048 gives values a float holds exactly, so the comparisons below can be exact.
    // The write counter counts on to 1024 instead of wrapping at the queue size; the queue is full
    // when write - read reaches 1024.
    for (int i = 0; i < 1024; ++i) h->set_param(1, static_cast<float>(i) / 2048.0f);
    EXPECT_EQ(rt->param_queue->write, 1024u);
    h->set_param(2, 0.75f);
    EXPECT_EQ(rt->param_queue->write, 1024u) << "the 1025th change is dropped";
    EXPECT_EQ(h->get_param(2), 0.75f) << "while the shadow has it";
    EXPECT_EQ(inst->set_parameter_calls.load(), 0);

    // A change that names no parameter is taken off the queue and dropped.
    rt->param_queue->read = 1;
    // Slot 1024 & 1023 is 0, free because read was moved to 1. The queue now holds the old changes
    // 1 to 1023 plus this one for parameter 7, which does not exist. Hence 1023 calls reach the
    // plug-in while read still moves on to 1025.
    rt->param_queue->entries[1024 & 1023] = ParamChange{7, 0.1f};
    rt->param_queue->write = 1025;
    process_block(*h, {0, 0, 0, 0}, std::vector<float>(4));
    EXPECT_EQ(rt->param_queue->read, 1025u);
    EXPECT_EQ(inst->set_parameter_calls.load(), 1023);
    EXPECT_EQ(inst->params[1], 1023.0f / 2048.0f) << "applied in order";
    EXPECT_EQ(inst->params[2], 0.5f) << "the dropped change never arrived";
}

TEST_F(HostlingTest, ApplyNowSetsAtOnceUnlessTheAudioThreadIsInside) {
    auto h = loaded();
    PluginRT* rt = rt_of(*h);
    FixtureInstance* inst = test::fixture_instance(h->rt_ptr());
    h->set_param(1, 0.6f, true);
    EXPECT_EQ(inst->params[1], 0.6f);
    // The direct path does not also queue the change, so it is not applied twice.
    EXPECT_EQ(rt->param_queue->write, 0u);

    ASSERT_TRUE(hostling_try_lock(rt));
    // With the lock taken, apply-now falls back to the queue. The plug-in keeps 0.6 until a block
    // drains it, while get_param already reports 0.7 from the shadow.
    h->set_param(1, 0.7f, true);
    EXPECT_EQ(inst->params[1], 0.6f);
    EXPECT_EQ(rt->param_queue->write, 1u);
    EXPECT_FALSE(h->refresh_params_shadow()) << "the shadow is not re-read while the audio thread is in";
    hostling_unlock(rt);
    EXPECT_EQ(h->get_param(1), 0.7f);

    inst->params[2] = 0.125f;  // changed inside the plug-in
    // get_param reads the shadow, so a value the plug-in changed by itself stays unseen until a
    // refresh.
    EXPECT_EQ(h->get_param(2), 0.5f);
    EXPECT_TRUE(h->refresh_params_shadow());
    EXPECT_EQ(h->get_param(2), 0.125f);
}

TEST_F(HostlingTest, BulkSetsTakeWhatFitsAndSkipWhatIsNoNumber) {
    auto h = loaded();
    // Values go by position. The empty third entry leaves parameter 2 at 0.5, and the last two
    // have no parameter to go to.
    h->set_params_bulk({0.1, std::string("0.25"), std::monostate{}, 0.9, 0.8}, true);
    // Values pass through float, so 0.1 comes back as 0.1f, which is a different double. 0.25 is
    // exact in both.
    EXPECT_EQ(h->get_params_bulk(), (std::vector<double>{0.1f, 0.25, 0.5}));
    h->set_params_bulk({std::string("x"), 0.3});
    // A text that is no number leaves its parameter alone, and a short list leaves the parameters
    // after it alone.
    EXPECT_EQ(h->get_params_bulk(), (std::vector<double>{0.1f, 0.3f, 0.5}));
    h->set_params_bulk({});
    EXPECT_EQ(h->get_params_bulk(), (std::vector<double>{0.1f, 0.3f, 0.5}));
}

TEST_F(HostlingTest, ABulkSetBeyondTheQueueDeliversTheFirst1024) {
    lib.config().num_params = 1500;
    auto h = loaded();
    std::vector<ParamValue> values(1500, ParamValue{0.75});
    h->set_params_bulk(values);
    process_block(*h, {0, 0, 0, 0}, std::vector<float>(4));
    FixtureInstance* inst = test::fixture_instance(h->rt_ptr());
    EXPECT_EQ(inst->set_parameter_calls.load(), 1024);
    EXPECT_EQ(inst->params[1023], 0.75f);
    // Index 1024 is the first of 476 dropped changes and still has its starting value. As with
    // parameters 1 and 2, which start at 0.25 and 0.5, that is a quarter of the index.
    EXPECT_EQ(inst->params[1024], 0.25f * 1024);
    EXPECT_EQ(h->get_param(1499), 0.75f) << "the shadow reports what the plug-in never got";
}

TEST_F(HostlingTest, QueueCountersWrapAround) {
    auto h = loaded();
    PluginRT* rt = rt_of(*h);
    // The counters are unsigned and may overflow: two pushes take write from 0xFFFFFFFF over 0 to
    // 1, and write - read is still 2. A plain write > read test would see an empty queue here.
    rt->param_queue->write = rt->param_queue->read = 0xFFFFFFFFu;
    h->set_param(1, 0.11f);
    h->set_param(1, 0.22f);
    EXPECT_EQ(rt->param_queue->write, 1u);
    process_block(*h, {0, 0, 0, 0}, std::vector<float>(4));
    EXPECT_EQ(rt->param_queue->read, 1u);
    EXPECT_EQ(test::fixture_instance(h->rt_ptr())->params[1], 0.22f);

    rt->ui_queue->write = rt->ui_queue->read = 0xFFFFFFFFu;
    UiEvent e{1, 5, 6, {}};
    EXPECT_EQ(uiq_push(rt->ui_queue, e), 1);
    EXPECT_EQ(uiq_push(rt->ui_queue, e), 1);
    EXPECT_EQ(h->poll_ui_events(), (std::vector<HostlingUiEvent>{{"size_window", 5, 6}, {"size_window", 5, 6}}));
}

TEST_F(HostlingTest, TheUiQueueHolds256EventsAndDeliversOnlyResizes) {
    Hostling h;  // the queue works without a plug-in
    UiQueue* q = rt_of(h)->ui_queue;
    // Even i push type 1, the resize, and odd i push type 2. The resizes are i = 0, 2, ... 254, so
    // the k-th event delivered carries 2k and -2k.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(uiq_push(q, UiEvent{i % 2 ? 2 : 1, i, -i, {}}), 1);
    EXPECT_EQ(uiq_push(q, UiEvent{1, 999, 999, {}}), 0);
    const auto events = h.poll_ui_events();
    ASSERT_EQ(events.size(), 128u) << "events of other types are taken off and dropped";
    for (std::size_t k = 0; k < events.size(); ++k)
        EXPECT_EQ(events[k], (HostlingUiEvent{"size_window", static_cast<int>(2 * k), -static_cast<int>(2 * k)}));
    EXPECT_TRUE(h.poll_ui_events().empty());
}

TEST_F(HostlingTest, CloseSendsNothingWhileTheAudioThreadKeepsThePlugin) {
    auto h = loaded();
    PluginRT* rt = rt_of(*h);
    const std::size_t calls_before = lib.calls().size();
    ASSERT_TRUE(hostling_try_lock(rt));
    // close() does not free a plug-in that is being processed. It returns with everything still
    // open and reports no failure, so the caller has to check is_loaded() and close again.
    h->close();
    EXPECT_TRUE(h->is_loaded());
    EXPECT_NE(rt->effect, nullptr);
    EXPECT_EQ(lib.calls().size(), calls_before);
    hostling_unlock(rt);
    h->close();
    EXPECT_FALSE(h->is_loaded());
    EXPECT_EQ(lib.open_instances(), 0);
}

TEST_F(HostlingTest, TheHostCallbackAnswersFromTheInstance) {
    // Plug-ins commonly ask for the version from inside their entry function, before an AEffect
    // exists, so this must be answered without one. Questions that need an instance get 0.
    EXPECT_EQ(_host_cb(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f), 2400);
    EXPECT_EQ(_host_cb(nullptr, vst2::audioMasterGetTime, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(_host_cb(nullptr, vst2::audioMasterSizeWindow, 10, 10, nullptr, 0.0f), 0);
    auto h = loaded(32000.0, 300);
    PluginRT* rt = rt_of(*h);
    AEffect* e = rt->effect;
    // The answer is the address of the instance's own time_info, not a copy, so it is valid only
    // while that host data lives.
    EXPECT_EQ(_host_cb(e, vst2::audioMasterGetTime, 0, 0, nullptr, 0.0f),
              reinterpret_cast<VstIntPtr>(&rt->host->time_info));
    EXPECT_EQ(_host_cb(e, vst2::audioMasterGetSampleRate, 0, 0, nullptr, 0.0f), 32000);
    EXPECT_EQ(_host_cb(e, vst2::audioMasterGetBlockSize, 0, 0, nullptr, 0.0f), 300);
    EXPECT_EQ(_host_cb(e, vst2::audioMasterCanDo, 0, 0, const_cast<char*>("sizeWindow"), 0.0f), 1);
    EXPECT_EQ(_host_cb(e, vst2::audioMasterCanDo, 0, 0, const_cast<char*>("offline"), 0.0f), 0);
    _host_cb(e, vst2::audioMasterAutomate, 1, 0, nullptr, 0.875f);
    EXPECT_EQ(h->get_param(1), 0.875f) << "a change made in the plug-in's editor reaches the shadow";
    // The request is accepted at once but only queued; the window changes when someone polls the
    // UI events and acts on them.
    EXPECT_EQ(_host_cb(e, vst2::audioMasterSizeWindow, 640, 480, nullptr, 0.0f), 1);
    EXPECT_EQ(h->poll_ui_events(), (std::vector<HostlingUiEvent>{{"size_window", 640, 480}}));
}

TEST_F(HostlingTest, EditorCallsNeedAPluginWithAnEditor) {
    auto h = loaded();
    const std::size_t calls_before = lib.calls().size();
    EXPECT_FALSE(h->has_editor());
    h->open_editor(1234);
    h->close_editor();
    EXPECT_FALSE(h->editor_is_open());
    // Compared before the rectangle query, which does go to the plug-in even without an editor.
    EXPECT_EQ(lib.calls().size(), calls_before);
    EXPECT_EQ(h->get_editor_rect(), (std::pair<int, int>{0, 0})) << "the plug-in answers the rectangle query with 0";
}

// The editor plug-in under a private X server: its window opens inside ours, and the resize it
// asks for from its own thread comes out of the UI queue.
TEST_F(HostlingTest, TheEditorOpensInsideTheHostWindowAndItsResizeWishArrives) {
    // Declared before the plug-in so that it is destroyed after it: the editor's window lives
    // inside this one.
    test::XTestWindow parent(400, 300);

    const std::string editor = test::copy_vst_fixture("vst_editor", dir.path());
    // The fixture's own lib watches the gain copy; this library needs its own configuration and
    // log.
    FixtureLib elib(editor);
    Hostling h;
    h.load(editor, 48000.0, 512);
    ASSERT_TRUE(h.has_editor());
    EXPECT_EQ(h.get_editor_rect(), (std::pair<int, int>{200, 100}));
    h.close_editor();
    // Five is the four calls from load plus the rectangle query.
    EXPECT_TRUE(elib.opcodes(rt_of(h)->effect).size() == 5u) << "close without open sends nothing";

    h.open_editor(parent.id());
    // The second open must do nothing, which the count of one effEditOpen below confirms.
    h.open_editor(parent.id());
    EXPECT_TRUE(h.editor_is_open());
    const auto opcodes = elib.opcodes(rt_of(h)->effect);
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), vst2::effEditOpen), 1);

    FixtureInstance* inst = test::fixture_instance(h.rt_ptr());
    ASSERT_NE(inst->editor_window, 0u);
    EXPECT_EQ(parent.parent_of(inst->editor_window), parent.id());

    std::vector<HostlingUiEvent> events;
    ASSERT_TRUE(wait_until([&] {
        // Polling empties the queue, so events are gathered across rounds. The plug-in asks from
        // its own thread, and the moment of arrival is not fixed.
        for (auto& e : h.poll_ui_events()) events.push_back(e);
        return !events.empty();
    }));
    EXPECT_EQ(events, (std::vector<HostlingUiEvent>{{"size_window", 320, 240}}));

    // Taken before close() clears it, to read this instance's log afterwards.
    const AEffect* effect = rt_of(h)->effect;
    h.close();  // closes the open editor too
    const auto last = elib.opcodes(effect);
    EXPECT_EQ(std::count(last.begin(), last.end(), vst2::effEditClose), 1);
    EXPECT_FALSE(h.editor_is_open());
}

}  // namespace
}  // namespace vantoli
