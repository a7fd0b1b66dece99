#include "vantoli/backend/ffav/jack_client_gate.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/jack_server_stand_in.h"
#include "support/private_dev_shm.h"

namespace vantoli {
namespace {

using ClientOpen = void* (*)(const char*, int, int*, ...);

enum class StandIn { None, Stale, Jack2, Jack1 };

struct GateCase {
    const char* name;
    const char* env_name;  // set to env_value for the case
    const char* env_value;
    const char* server_name;  // passed with JackServerName; null: the default server
    StandIn stand_in;
    bool library_asked;     // JACK's library runs (and joins its database)
    bool library_connects;  // and brings its request to the stand-in
};

// Runs in a process of its own (the environment is the case's, and JACK's library keeps state of
// its own): the open, as the sound libraries make it, finds the program's `jack_client_open` first.
// With no server listening it answers for JACK's library, which never runs and so never joins its
// database; with one, the library is asked and connects where the program looked for the server.
[[noreturn]] void open_a_client(const GateCase& c) {
    std::string failed;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failed += what + "; ";
    };
    if (c.env_name) ::setenv(c.env_name, c.env_value, 1);
    const std::string db = jack_database_folder();
    QDir(QString::fromStdString(db)).removeRecursively();

    std::string at;
    if (c.stand_in == StandIn::Jack1) {
        at = jack1_server_socket_path(c.server_name);
        QDir().mkpath(QFileInfo(QString::fromStdString(at)).path());
    } else if (c.stand_in != StandIn::None) {
        at = jack_server_socket_path(c.server_name);
    }
    std::optional<test::JackServerStandIn> server;
    if (!at.empty()) {
        server.emplace(at, c.stand_in != StandIn::Stale);
        expect(server->ok(), "the stand-in listens at " + at);
    }

    const auto open = reinterpret_cast<ClientOpen>(::dlsym(RTLD_DEFAULT, "jack_client_open"));
    expect(open != nullptr, "jack_client_open is found");
    int done[2];
    expect(::pipe(done) == 0, "a pipe");
    void* client = nullptr;
    int status = 0;
    std::thread opener([&] {
        if (open)
            client = c.server_name ? open("gate-test", JACK_NO_START_SERVER | JACK_SERVER_NAME,
                                          &status, c.server_name)
                                   : open("gate-test", JACK_NO_START_SERVER, &status);
        [[maybe_unused]] const auto n = ::write(done[1], "x", 1);
    });
    const test::JackServerStandIn::Served served =
        server ? server->serve_until(done[0]) : test::JackServerStandIn::Served{};
    opener.join();

    expect(client == nullptr, "no client without a real server");
    // Where no server took the request, the answer is the one JACK's library gives then.
    if (!c.library_connects)
        expect(status == (JACK_FAILURE | JACK_SERVER_FAILED),
               "the open fails as with no server (status " + std::to_string(status) + ")");
    expect(QFileInfo::exists(QString::fromStdString(db)) == c.library_asked,
           c.library_asked ? "JACK's library is asked" : "JACK's library is not asked");
    expect(
        (served.requests == 1) == c.library_connects,
        "JACK's library brings " + std::to_string(served.requests) + " requests to the stand-in");

    // The process ends without destructors: the case's socket file goes now.
    server.reset();
    if (!failed.empty()) std::fprintf(stderr, "%s: %s\n", c.name, failed.c_str());
    std::fflush(stderr);
    std::_Exit(failed.empty() ? 0 : 1);
}

TEST(JackClientGateDeathTest, JacksLibraryIsAskedOnlyWhereAServerListensAndFindsItThere) {
    // JACK's library joins its database in /dev/shm: only one of this test program's own.
    if (!test::private_dev_shm_failure().empty()) GTEST_SKIP() << test::private_dev_shm_failure();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const GateCase cases[] = {
        {"no server", nullptr, nullptr, nullptr, StandIn::None, false, false},
        {"a socket a server left", nullptr, nullptr, nullptr, StandIn::Stale, false, false},
        {"the default server", nullptr, nullptr, nullptr, StandIn::Jack2, true, true},
        {"a server the environment names", "JACK_DEFAULT_SERVER", "a/b\\c", nullptr, StandIn::Jack2,
         true, true},
        {"a server the caller names", nullptr, nullptr, "x/y", StandIn::Jack2, true, true},
        {"a server for every user", "JACK_PROMISCUOUS_SERVER", "1", nullptr, StandIn::Jack2, true,
         true},
        {"a server of the other JACK", nullptr, nullptr, nullptr, StandIn::Jack1, true, false},
    };
    for (const GateCase& c : cases)
        EXPECT_EXIT(open_a_client(c), ::testing::ExitedWithCode(0), "") << c.name;
}

}  // namespace
}  // namespace vantoli
