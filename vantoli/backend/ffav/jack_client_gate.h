#pragma once

// JACK's client open, as the sound libraries under PortAudio make it.
//
// PortAudio's start opens a JACK client twice: its JACK host API does, and so does the "jack"
// device of ALSA's plug-ins while the ALSA host API lists its devices. Before JACK's client library
// looks for a server, it joins a database that every JACK program of the user shares
// (/dev/shm/jack_db-<uid>), with locks; a program killed while it held one leaves it held for good,
// and every later open waits on it, whether a server runs or not. So the program defines
// `jack_client_open` itself (exported from every executable that links this layer, so the sound
// libraries find it before JACK's own): where no JACK server listens on the socket JACK's library
// would connect to, it answers as that library then does (no client, the server failed) without
// touching JACK; where one listens, or the caller lets JACK start one, it passes the open on to
// JACK's library and notes it as under way, for the report of a start that does not end.

#include <optional>
#include <string>

namespace vantoli {

// JACK's own values (jack/types.h) of an open's options and of its status, so that JACK's headers
// are needed nowhere.
inline constexpr int JACK_NO_START_SERVER = 0x01;
inline constexpr int JACK_SERVER_NAME = 0x04;
inline constexpr int JACK_LOAD_NAME = 0x08;
inline constexpr int JACK_LOAD_INIT = 0x10;
inline constexpr int JACK_SESSION_ID = 0x20;
inline constexpr int JACK_FAILURE = 0x01;
inline constexpr int JACK_SERVER_FAILED = 0x10;

// Where JACK's client library reaches the server `server_name` (null: the default one, named by
// JACK_DEFAULT_SERVER, else "default"): its request socket in /dev/shm, as the library names it
// (JACK_PROMISCUOUS_SERVER leaves the user id out).
std::string jack_server_socket_path(const char* server_name = nullptr);

// The same server's socket as the other JACK implementation (JACK 1) names it, which Debian's
// PortAudio may be installed with instead.
std::string jack1_server_socket_path(const char* server_name = nullptr);

// JACK's database folder of this user, which its library joins before it looks for a server.
std::string jack_database_folder();

// True when something takes connections on the socket `socket_path`: a connect there succeeds,
// or would once the listener's queue has room.
bool jack_server_listens(const std::string& socket_path);

// The oldest client open passed on to JACK's library that has not returned yet.
struct JackOpenUnderWay {
    // The server socket that was found listening; empty when the caller let JACK start a server.
    std::string server_socket;
};
std::optional<JackOpenUnderWay> jack_open_under_way();

}  // namespace vantoli
