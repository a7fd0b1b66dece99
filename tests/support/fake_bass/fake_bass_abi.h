#pragma once

// The stand-in BASS library's test controls: exports the program never binds. Tests reach them
// through FakeBass (support/fake_bass_control.h), which loads the same library file.
//
// fakebass_script keys (value, error code):
//   "version"          value: what BASS_GetVersion answers (default 0x02041200)
//   "info_freq"        value: the device rate BASS_Init takes and BASS_GetInfo reports
//   "refuse_config"    value: a BASS_SetConfig option to refuse with the code
//   "refuse_init"      BASS_Init fails with the code
//   "refuse_seek_mode" value: a BASS_ChannelSetPosition mode (exact value) to refuse
//   "refuse_dsp"       value: a BASS_ChannelSetDSPEx priority to refuse
//   "refuse_start", "refuse_play", "refuse_file_user": that call fails with the code
//   "hold_after_frames" value: the device takes no sound after that many frames since
//                      BASS_Start (a negative value lets it go on)
//   "clear"            forget every scripted answer
// fakebass_query keys: "streams", "dsps", "initialized", "output_running", "rate", "config:<n>".

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*fakebass_reset_fn)(void);
typedef void (*fakebass_script_fn)(const char* key, long long value, int error_code);
typedef void (*fakebass_set_devices_fn)(int count, const char* const* names, const unsigned* flags);
// Copies the log (one call a line: "[thread] Name(args)=result eCODE") into the buffer; returns
// the size the whole log needs, its NUL included.
typedef size_t (*fakebass_call_log_fn)(char* buffer, size_t size);
typedef void (*fakebass_clear_log_fn)(void);
typedef long long (*fakebass_query_fn)(const char* key);

#ifdef __cplusplus
}
#endif
