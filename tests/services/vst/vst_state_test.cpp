// The saved effects state: the document's exact form, a round trip into a new service, and what
// the reader makes of damaged, odd or hostile documents.
#include <QFile>
#include <thread>

#include "vantoli/core/errors.h"
#include "vst_service_support.h"

namespace vantoli {
namespace {

using test::VstServiceTest;

// Feeds saved-state documents into a VstService and reads back what it exports. Documents are
// built as text with entry() and doc(), imported, and then judged through the chain (ids, order,
// parameter values) and the preset store. Presets belong to a plug-in type while values belong to
// a slot, so a restored slot combines both. An import treats the two parts separately: the presets
// can be replaced even when the plugins part is refused. Tests that compare exported bytes depend
// on the order of calls, because the service remembers earlier bytes.
class VstStateTest : public VstServiceTest {
protected:
    // Runs after the base class is built, so the directory behind dir already exists when the
    // plug-in is copied into it.
    std::string chunk = test::copy_vst_fixture("vst_chunk", dir.path());

    // Takes the length from the string, so a stray byte such as FF reaches the reader unchanged.
    static QByteArray doc(const std::string& text) { return QByteArray::fromStdString(text); }
    // The id and path are pasted in without escaping, so they must hold no quote or backslash. The
    // last two arguments are raw JSON, which is why a preset name has to bring its own quotes, as
    // in "\"Vanished\"".
    std::string entry(const std::string& id, const std::string& path, const std::string& params = "[0.5]",
                      const std::string& selected = "null") {
        return R"({"id": ")" + id + R"(", "path": ")" + path + R"(", "params": )" + params +
               R"(, "selected_preset": )" + selected + "}";
    }
    // Values come back as floats widened to double. Expectations therefore use 0.3f rather than
    // 0.3, while 0.5 and 0.25 are exact either way.
    std::vector<double> params_of(VstService& s, int i) { return s.slot_state(i)->plugin->get_params_bulk(); }
};

TEST_F(VstStateTest, AnEmptyServiceWritesTheBareDocument) {
    // The comparison is on text, so spacing counts too: empty containers stay on one line as []
    // and {}, and filled ones are indented by two spaces.
    EXPECT_EQ(svc.export_state_json(), "{\n  \"version\": 2,\n  \"plugins\": [],\n  \"presets\": {}\n}");
    EXPECT_EQ(svc.export_state_bytes(), QByteArray::fromStdString(svc.export_state_json()));
}

TEST_F(VstStateTest, TheDocumentSpellsEveryEntryInItsOrder) {
    const std::string odd = test::copy_vst_fixture("vst_gain", dir.path(), "Entzerrer Ä.so");
    svc.add_plugin(odd, std::nullopt, "g1");
    // Sets the first of three values; the others stay at 0.25 and 0.5. As a float, 0.1 is written
    // out as 0.10000000149011612.
    plugin_at(0).set_params_bulk({0.1}, true);
    // Saving also selects the preset, which is why the entry below names "Soft" as selected.
    svc.save_preset(0, "Soft");
    const std::string expected =
        "{\n  \"version\": 2,\n  \"plugins\": [\n    {\n      \"id\": \"g1\",\n      \"name\": \"Entzerrer \xC3\x84.so\",\n"
        "      \"path\": \"" + odd + "\",\n      \"params\": [\n        0.10000000149011612,\n        0.25,\n"
        "        0.5\n      ],\n      \"type_key\": \"vst2:56674E31\",\n      \"selected_preset\": \"Soft\"\n    }\n"
        "  ],\n  \"presets\": {\n    \"vst2:56674E31\": [\n      {\n        \"name\": \"Soft\",\n        \"params\": [\n"
        "          0.10000000149011612,\n          0.25,\n          0.5\n        ]\n      }\n    ]\n  }\n}";
    EXPECT_EQ(svc.export_state_json(), expected);
}

TEST_F(VstStateTest, ARoundTripRestoresOrderIdsValuesAndPresets) {
    svc.add_plugin(gain, std::nullopt, "a");
    svc.add_plugin(chunk, std::nullopt, "b");
    svc.add_plugin(gain, std::nullopt, "c");
    plugin_at(0).set_params_bulk({0.3, 0.3, 0.3}, true);
    svc.save_preset(0, "Third");
    plugin_at(0).set_params_bulk({0.9}, true);  // after the selection: the preset wins on restore
    plugin_at(2).set_params_bulk({0.7, 0.6}, true);
    const QByteArray saved = svc.export_state_bytes();

    // A second service starts empty, so whatever it shows must have come from the saved bytes.
    VstService restored;
    ASSERT_TRUE(restored.import_state_bytes(saved));
    std::vector<std::string> order;
    for (const auto& v : restored.list_views()) order.push_back(v.toMap().value("id").toString().toStdString());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(params_of(restored, 0), (std::vector<double>{0.3f, 0.3f, 0.3f}));
    EXPECT_EQ(restored.get_selected_preset(0), "Third");
    // The slot was given two values only, so the third is still the load-time 0.5.
    EXPECT_EQ(params_of(restored, 2), (std::vector<double>{0.7f, 0.6f, 0.5}));
    EXPECT_FALSE(restored.get_selected_preset(2));
    // Slot 2 has the same plug-in type as slot 0 and so lists its preset, though it never selected
    // one.
    EXPECT_EQ(restored.list_presets(2), (std::vector<std::string>{"Third"}));
    EXPECT_EQ(restored.presets_snapshot(), svc.presets_snapshot());
}

TEST_F(VstStateTest, EntriesAreRestoredOneByOneAndABrokenOneIsSkipped) {
    const std::string missing = dir.path().toStdString() + "/gone.so";
    // Six entries go in and three come out: the one without a path, the one whose file is missing
    // and the bare text are dropped without leaving a gap in the numbering.
    const std::string text = R"({"plugins": [)" + entry("x", gain) + ", " + R"({"id": "no-path", "params": [0.1]}, )" +
                             entry("y", missing) + ", " + R"("not an entry", )" + entry("x", gain, "[0.2, 0.2, 0.2, 0.2]") +
                             ", " + entry("z", gain, "[0.4]", "\"Vanished\"") + "]}";
    ASSERT_TRUE(svc.import_state_bytes(doc(text)));
    const auto views = svc.list_views();
    ASSERT_EQ(views.size(), 3);
    EXPECT_EQ(svc.get_plugin_id_at(0), "x");
    EXPECT_NE(svc.get_plugin_id_at(1), "x") << "a taken id is replaced";
    EXPECT_EQ(svc.get_plugin_id_at(2), "z");
    EXPECT_EQ(params_of(svc, 1), (std::vector<double>{0.2f, 0.2f, 0.2f})) << "extra values are ignored";
    EXPECT_EQ(params_of(svc, 0), (std::vector<double>{0.5, 0.25, 0.5})) << "missing values keep the load-time ones";
    EXPECT_EQ(params_of(svc, 2)[0], static_cast<double>(0.4f)) << "a vanished preset leaves the saved values";
    EXPECT_FALSE(svc.get_selected_preset(2));
}

TEST_F(VstStateTest, DocumentsThatAreNoObjectChangeNothing) {
    svc.add_plugin(gain, std::nullopt, "keep");
    svc.save_preset(0, "Keep");
    const QByteArray before = svc.export_state_bytes();
    // Mixes text that does not parse with valid JSON of the wrong kind. The last item matters: its
    // bytes are the ones the export is expected to return below.
    for (const char* bad : {"not json", "{\"plugins\": [", "null", "false", "0", "[]", "\"\"", "true", "5",
                            "[{\"path\": \"x\"}]", "\"text\"", "   ", "{} extra"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(svc.import_state_bytes(doc(bad)));
        EXPECT_EQ(svc.list_views().size(), 1);
        EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"Keep"}));
    }
    // Empty input is refused as well, but it does not replace the bytes kept from the refusal
    // before it.
    EXPECT_FALSE(svc.import_state_bytes(QByteArray()));
    EXPECT_EQ(svc.get_plugin_id_at(0), "keep");
    EXPECT_EQ(svc.export_state_bytes(), doc("{} extra")) << "the refused bytes are kept for the next save";
    // Moving a slot onto itself alters no order, yet it counts as a change and ends the hold on
    // the refused bytes.
    svc.move_plugin(0, 0);
    EXPECT_EQ(svc.export_state_bytes(), before) << "until the chain changes";
}

TEST_F(VstStateTest, TheReaderTakesOddButReadableDocuments) {
    // Invalid UTF-8 is dropped, NaN and Infinity are numbers, wrong types are read as the
    // document's rules say, duplicate keys keep their last value.
    const std::string text = "{\"presets\": {\"vst2:56674E31\": [{\"name\": \" Wi\xFF" "de \", \"params\": [NaN, Infinity, "
                             "\"0.5\"]}, {\"name\": 5}, {\"name\": \"\"}, 7], \"vst2:00000000\": [], \"other\": \"xy\"}, "
                             "\"plugins\": [" + entry("n", gain, "[-Infinity, \"0.75\", null]") + "], \"plugins\": [" +
                             entry("m", gain, "[1e-05, true, {}]") + "]}";
    ASSERT_TRUE(svc.import_state_bytes(doc(text)));
    EXPECT_EQ(svc.get_plugin_id_at(0), "m");
    // true reads as 1, and {} is no number, so the third value stays at 0.5. The id "m" shows that
    // the second "plugins" key won.
    EXPECT_EQ(params_of(svc, 0), (std::vector<double>{1e-05f, 1.0, 0.5}));
    const OrderedJson presets = svc.presets_snapshot();
    ASSERT_TRUE(presets.contains("vst2:56674E31"));
    EXPECT_FALSE(presets.contains("vst2:00000000"));
    // " Wi\xFFde " loses the bad byte and the outer spaces, and the number 5 becomes the name "5".
    // The empty name and the bare 7 give no preset.
    EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"Wide", "5"}));
    EXPECT_FALSE(presets.contains("other")) << "a text lists characters, which are no entries";
}

TEST_F(VstStateTest, PresetsThatAreNoObjectKeepOrEmptyTheStoreByTheirKind) {
    svc.add_plugin(gain);
    svc.save_preset(0, "P");
    ASSERT_TRUE(svc.import_state_bytes(doc(R"({"presets": [1], "plugins": [)" + entry("a", gain) + "]}")));
    EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"P"})) << "a non-empty list keeps the store";
    EXPECT_EQ(svc.get_plugin_id_at(0), "a") << "and the chain is rebuilt";
    ASSERT_TRUE(svc.import_state_bytes(doc(R"({"presets": [], "plugins": [)" + entry("a", gain) + "]}")));
    EXPECT_TRUE(svc.list_presets(0).empty());
    svc.save_preset(0, "Q");
    // The result is false although the presets were already replaced, so false does not mean that
    // nothing changed.
    EXPECT_FALSE(svc.import_state_bytes(doc(R"({"presets": {}, "plugins": 5})")));
    EXPECT_TRUE(svc.presets_snapshot().empty()) << "the new store stays, as the document asked";
    EXPECT_EQ(svc.list_views().size(), 1) << "the chain is untouched";
}

TEST_F(VstStateTest, AnImportFromAnotherThreadChangesNothing) {
    svc.add_plugin(gain, std::nullopt, "mine");
    svc.save_preset(0, "P");
    // Starts as true, so the false below can only come from the import. The join comes before the
    // read, so the two threads do not race.
    bool ok = true;
    std::thread([&] { ok = svc.import_state_bytes(doc(R"({"presets": {}, "plugins": []})")); }).join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"P"}));
    EXPECT_EQ(svc.get_plugin_id_at(0), "mine");
}

TEST_F(VstStateTest, AFailedExportGivesTheLastGoodDocument) {
    struct Flaky : Hostling {
        bool fail = false;
        std::vector<double> get_params_bulk() override {
            if (fail) throw std::runtime_error("plug-in stopped answering");
            return Hostling::get_params_bulk();
        }
    };
    std::shared_ptr<Flaky> p;
    // The factory keeps a second reference in p, which lets the test switch the failure on inside
    // the plug-in the service is using.
    svc.set_plugin_factory([&] { return p = std::make_shared<Flaky>(); });
    svc.add_plugin(gain, std::nullopt, "f");
    // Must run before the failure is switched on: this export leaves the document that the failing
    // one falls back to.
    const QByteArray good = svc.export_state_bytes();
    ASSERT_FALSE(good.isEmpty());
    p->fail = true;
    EXPECT_EQ(svc.export_state_bytes(), good);
}

}  // namespace
}  // namespace vantoli
