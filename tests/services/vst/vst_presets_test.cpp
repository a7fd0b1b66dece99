// Presets over the gain plug-in: saving with free names, listing per type, applying and deleting,
// the default state, and the editor redraw after a change.
#include "vantoli/core/errors.h"
#include "vst_service_support.h"

namespace vantoli {
namespace {

using test::VstServiceTest;

class VstPresetsTest : public VstServiceTest {
protected:
    std::vector<double> params(int i) { return plugin_at(i).get_params_bulk(); }
    void set(int i, std::vector<double> values) {
        plugin_at(i).set_params_bulk(std::vector<ParamValue>(values.begin(), values.end()), true);
    }
};

TEST_F(VstPresetsTest, SavingTakesTheFirstFreeNameAndSelectsIt) {
    svc.add_plugin(gain);
    EXPECT_EQ(svc.save_preset(0, "Warm"), "Warm");
    // The spaces are trimmed before the name is compared, so this collides with the first preset
    // and takes the next number.
    EXPECT_EQ(svc.save_preset(0, "  Warm "), "Warm (2)");
    EXPECT_EQ(svc.get_selected_preset(0), "Warm (2)");
    EXPECT_EQ(svc.save_preset(0, "Warm"), "Warm (3)");
    svc.delete_preset(0, "Warm (2)");
    EXPECT_EQ(svc.save_preset(0, "Warm"), "Warm (2)") << "gaps are filled";
    // A number at the end of the given name is not interpreted. \"Warm (2)\" is taken as a whole,
    // and the suffix is added to it.
    EXPECT_EQ(svc.save_preset(0, "Warm (2)"), "Warm (2) (2)");
    // The list keeps the order of saving, so the refilled \"Warm (2)\" stands after \"Warm (3)\".
    EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"Warm", "Warm (3)", "Warm (2)", "Warm (2) (2)"}));
}

TEST_F(VstPresetsTest, SavingRefusesABlankNameOrAMissingPlugin) {
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("   ")}) {
        try {
            svc.save_preset(0, name);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "preset_name is empty");
        }
    }
    try {
        svc.save_preset(5, "Warm");
        ADD_FAILURE();
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "plugin_index out of range");
    }
    // The refused saves stored nothing. Unlike saving, the reading calls answer a bad index with
    // an empty result.
    EXPECT_TRUE(svc.list_presets(0).empty());
    EXPECT_TRUE(svc.list_presets(7).empty());
    EXPECT_FALSE(svc.get_selected_preset(7));
}

TEST_F(VstPresetsTest, ASavedPresetHoldsTheValuesThePluginHasNow) {
    svc.add_plugin(gain);
    auto* inst = test::fixture_instance(plugin_at(0).rt_ptr());
    inst->params[1] = 0.125f;  // changed inside the plug-in, unknown to the shadow
    svc.save_preset(0, "Bright");
    set(0, {0.9});
    svc.apply_preset(0, "Bright");
    // The 0.125 shows that saving read the plug-in itself, as the shadow would have supplied the
    // load-time 0.25.
    EXPECT_EQ(params(0), (std::vector<double>{1.0, 0.125, 0.5}));
    EXPECT_EQ(inst->params[0], 1.0f) << "applied to the plug-in at once";
}

TEST_F(VstPresetsTest, InstancesOfOneTypeShareTheListButNotTheSelection) {
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    svc.save_preset(0, "Warm");
    EXPECT_EQ(svc.list_presets(1), (std::vector<std::string>{"Warm"}));
    EXPECT_FALSE(svc.get_selected_preset(1));
    svc.apply_preset(1, "Warm");
    // Deleting through instance 0 removes the name from the shared list but clears the selection
    // of instance 0 alone.
    svc.delete_preset(0, "Warm");
    EXPECT_FALSE(svc.get_selected_preset(0));
    EXPECT_EQ(svc.get_selected_preset(1), "Warm") << "the other instance keeps a name no longer listed";
    EXPECT_TRUE(svc.list_presets(1).empty());
}

TEST_F(VstPresetsTest, DeletingTheSelectedPresetRestoresTheLoadTimeValues) {
    svc.add_plugin(gain);
    set(0, {0.3, 0.3, 0.3});
    svc.save_preset(0, "Flat");
    // An unknown or blank name is ignored, and the selection survives both calls.
    svc.delete_preset(0, "Nope");
    svc.delete_preset(0, "  ");
    EXPECT_EQ(svc.get_selected_preset(0), "Flat");
    svc.delete_preset(0, " Flat ");
    EXPECT_FALSE(svc.get_selected_preset(0));
    // These are the load-time values, not the 0.3 the preset held.
    EXPECT_EQ(params(0), (std::vector<double>{1.0, 0.25, 0.5}));
    EXPECT_TRUE(svc.list_presets(0).empty());
}

TEST_F(VstPresetsTest, DeletingANameThatIsNotStoredChangesNothingEvenWhenSelected) {
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    svc.save_preset(0, "X");
    svc.apply_preset(1, "X");
    svc.delete_preset(0, "X");  // gone from the store; instance 1 still has it selected
    set(1, {0.7});
    svc.delete_preset(1, "X");
    EXPECT_EQ(svc.get_selected_preset(1), "X");
    // Parameters are stored as float, so the expected value goes through 0.7f, which differs from
    // the double 0.7. A restore of the defaults would have given 1.0 here.
    EXPECT_EQ(params(1)[0], static_cast<double>(0.7f));
}

TEST_F(VstPresetsTest, ApplyingFollowsTheNameOrTheDefaultState) {
    svc.add_plugin(gain);
    set(0, {0.2, 0.2, 0.2});
    svc.save_preset(0, "Default");
    set(0, {0.6, 0.6, 0.6});
    svc.apply_preset(0, "Missing");
    EXPECT_EQ(svc.get_selected_preset(0), "Default");
    EXPECT_EQ(params(0)[0], static_cast<double>(0.6f)) << "an unknown name changes nothing";
    svc.apply_preset(0, "Default");
    EXPECT_EQ(params(0)[0], static_cast<double>(0.2f)) << "\"Default\" is an ordinary name";
    svc.apply_preset(0, "  ");
    EXPECT_FALSE(svc.get_selected_preset(0));
    EXPECT_EQ(params(0), (std::vector<double>{1.0, 0.25, 0.5}));
    svc.apply_preset(0, "Default");
    // Leaving the name out does the same as a blank one: the selection goes and the defaults
    // return.
    svc.apply_preset(0);
    EXPECT_FALSE(svc.get_selected_preset(0));
    // A bad index is ignored when applying or deleting, whereas saving throws IndexError.
    svc.apply_preset(9, "Default");
    svc.delete_preset(9, "Default");
}

TEST_F(VstPresetsTest, APresetOfAnotherBuildIsAppliedAsFarAsItGoes) {
    // The count applies to instances created after it is set, so slot 0 keeps five parameters when
    // the count later drops to two.
    lib.config().num_params = 5;
    svc.add_plugin(gain);
    svc.save_preset(0, "Wide");  // five values
    lib.config().num_params = 2;
    svc.add_plugin(gain);  // the same type with fewer parameters
    // Five stored values meet two parameters: the first two are used and the other three dropped.
    svc.apply_preset(1, "Wide");
    EXPECT_EQ(params(1), (std::vector<double>{1.0, 0.25}));
    set(1, {0.1, 0.1});
    svc.save_preset(1, "Narrow");  // two values
    set(0, {0.9, 0.9, 0.9, 0.9, 0.9});
    svc.apply_preset(0, "Narrow");
    // Two stored values meet five parameters, so the last three keep the 0.9 set just before.
    EXPECT_EQ(params(0), (std::vector<double>{0.1f, 0.1f, 0.9f, 0.9f, 0.9f}));
}

TEST_F(VstPresetsTest, ABlankNameAlwaysMeansTheDefaultState) {
    svc.add_plugin(gain);
    set(0, {0.3});
    svc.save_preset(0, "Real");
    // Saving refuses a blank name, so the only way to bring one in here is to edit an exported
    // state and import it again.
    OrderedJson doc = OrderedJson::parse(svc.export_state_json());
    doc["presets"]["vst2:56674E31"].push_back({{"name", "  "}, {"params", {0.9}}});
    ASSERT_TRUE(svc.import_state_bytes(QByteArray::fromStdString(doc.dump())));
    EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"Real"}));
    svc.apply_preset(0, "  ");
    EXPECT_FALSE(svc.get_selected_preset(0));
    // Neither the 0.9 of the imported blank entry nor the 0.3 set before, but the load-time value.
    EXPECT_EQ(params(0)[0], 1.0);
    svc.delete_preset(0, "  ");
    EXPECT_EQ(svc.list_presets(0), (std::vector<std::string>{"Real"}));
}

TEST_F(VstPresetsTest, PluginsWithoutATypeShareTheEmptyTypesList) {
    struct NoType : Hostling {
        // A type that cannot be read does not stop the plug-in from loading. Both instances fall
        // back to the same key and so see each other's presets.
        std::string type_key() override { throw std::runtime_error("unreadable"); }
    };
    svc.set_plugin_factory([] { return std::make_shared<NoType>(); });
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    svc.save_preset(0, "P");
    EXPECT_EQ(svc.list_presets(1), (std::vector<std::string>{"P"}));
    EXPECT_TRUE(svc.presets_snapshot().contains(""));
}

TEST_F(VstPresetsTest, AnEmptyNameOnAnInstanceWithoutDefaultsOnlyClearsTheSelection) {
    struct NoDefaults : Hostling {
        bool loaded_once = false;
        std::vector<double> get_params_bulk() override {
            // Only the first read fails, the one made while loading to record the defaults. The
            // flag is set before the throw so that the later save can read the values.
            if (!loaded_once) {
                loaded_once = true;
                throw std::runtime_error("unreadable");
            }
            return Hostling::get_params_bulk();
        }
    };
    svc.set_plugin_factory([] { return std::make_shared<NoDefaults>(); });
    svc.add_plugin(gain);
    EXPECT_FALSE(svc.slot_state(0)->default_params);
    svc.save_preset(0, "S");
    set(0, {0.4});
    svc.apply_preset(0, "");
    EXPECT_FALSE(svc.get_selected_preset(0));
    // With no recorded defaults there is nothing to restore, so the 0.4 stays.
    EXPECT_EQ(params(0)[0], static_cast<double>(0.4f));
}

}  // namespace
}  // namespace vantoli
