#pragma once

// The whole application behind a wired stand-in window: a real AppContext on the wiring's bus in
// the test's private HOME, the stored playlists loaded, the transport's GUI-thread work on the
// window's dispatcher and the window's initial state asked for. A test's own SetUp starts it and
// then waits for what it needs of the answers.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "desktop_window_fixture.h"
#include "support/alsa_file_sink.h"
#include "vantoli/app/app_context.h"

namespace vantoli::test {

template <typename Window = TestWindow>
class DesktopAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a sound server the transport plays into a file sink instead.
        if (QProcess::execute("pactl", {"info"}) != 0) AlsaFileSink::install();
    }

    // Fails the test (check HasFatalFailure) when the playlists never load.
    void start_application() {
        ASSERT_TRUE(dir.isValid());
        ctx = std::make_unique<AppContext>("qt", w.bus);
        ASSERT_TRUE(w.tap->wait_count(
            [](const BusMessage& m) {
                return m.opcode == STE_BLOB_LOADED && m.target == T_STORAGE &&
                       m.payload.toList().value(0).toLongLong() == STORE_KEY_PLAYLISTS;
            },
            1));
        // The transport (and the effects chain) take their work to the GUI thread through the
        // window's dispatcher.
        w.bus->post(BusMessage(T_TRANSPORT, TR_CMD_SET_GUI_DISPATCHER,
                               QVariantList{QVariant::fromValue(qt_gui_dispatcher(&w.context))}));
        w.main_router->request_initial_state();
    }

    // The program's quit, with `within` for its saves: a test that starts again on what the
    // quit saved gives it the hang guard.
    void quit(double within = 5.0) {
        w.main_router.reset();
        w.gateway.reset();
        if (ctx) ctx->shutdown_gracefully(within);
        ctx.reset();
    }
    void TearDown() override { quit(); }

    QTemporaryDir dir;
    DesktopWiring<Window> w;
    std::unique_ptr<AppContext> ctx;
};

}  // namespace vantoli::test
