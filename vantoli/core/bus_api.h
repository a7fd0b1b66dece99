#pragma once

// The bus vocabulary: targets, opcodes, store keys and the small enumerations carried in
// payloads. The numbers are fixed: store keys are written into the state file, and opcode
// numbers repeat between families, so an opcode means something only with its target.

namespace vantoli {

// Targets.
inline constexpr int T_ALL = 0;
inline constexpr int T_UI = 10;
inline constexpr int T_PLAYLISTS_SERVICE = 20;
inline constexpr int T_BOOKMARKS_SERVICE = 30;
inline constexpr int T_PLAYBACK = 40;
inline constexpr int T_TRANSPORT = 50;
inline constexpr int T_BOOK_LIBRARY = 60;
inline constexpr int T_WAVEFORM_SERVICE = 70;
inline constexpr int T_MEDIA_CACHE = 80;
inline constexpr int T_CLI = 90;
inline constexpr int T_STORAGE = 100;
// The application context's own questions to the services (the resume point at quit).
inline constexpr int T_APP_CONTEXT = 110;

// User interfaces' ready events.
inline constexpr int UI_EV_QT_READY = 2100;
inline constexpr int UI_EV_WEB_READY = 2101;
inline constexpr int UI_EV_READY = 2102;

// Media cache.
inline constexpr int MC_CMD_REQUEST_STATE = 2000;
inline constexpr int MC_CMD_CONFIGURE = 2001;
inline constexpr int MC_CMD_CLEAR = 2002;
inline constexpr int MC_CMD_TRIM = 2003;
inline constexpr int MC_CMD_REQUEST_ENTRY = 2004;
inline constexpr int MCE_STATE = 2050;
inline constexpr int MCE_CLEARED = 2051;
inline constexpr int MCE_ENTRY = 2052;
inline constexpr int MCE_ERROR = 2053;

// Playlists requests.
inline constexpr int PL_ADD_PLAYLIST = 100;
inline constexpr int PL_RENAME_PLAYLIST = 101;
inline constexpr int PL_REMOVE_PLAYLIST = 102;
inline constexpr int PL_REMOVE_ALL_PLAYLIST = 103;
inline constexpr int PL_SET_ACTIVE = 110;
inline constexpr int PL_ADD_TRACKS = 120;
inline constexpr int PL_REMOVE_TRACKS = 121;
inline constexpr int PL_REORDER_TRACKS = 122;
inline constexpr int PL_MOVE_TRACKS = 123;
inline constexpr int PL_CLEAR_PLAYLIST = 124;
inline constexpr int PL_SORT = 130;
// Sort modes: the payload value of PL_SORT.
inline constexpr int PL_SORT_MODE_MANUAL = 0;
inline constexpr int PL_SORT_MODE_TRACKNO = 1;
inline constexpr int PL_SORT_MODE_ARTIST = 2;
inline constexpr int PL_SORT_MODE_TITLE = 3;
inline constexpr int PL_SORT_MODE_NAME = 4;
inline constexpr int PL_SORT_MODE_FOLDER_AND_NAME = 5;
inline constexpr int PL_GET_PLAYLISTS_PAGE = 140;
inline constexpr int PL_GET_TRACKS_PAGE = 141;
inline constexpr int PL_GET_SNAPSHOT = 142;
inline constexpr int PL_RESOLVE_TRACK = 150;
inline constexpr int PL_PICK_CURRENT_OR_FIRST = 151;
inline constexpr int PL_PICK_NEXT = 152;
inline constexpr int PL_PICK_PREV = 153;
inline constexpr int PL_SELECT_TRACK = 154;
inline constexpr int PL_PICK_NEXT_AUTO = 155;
inline constexpr int PL_SET_REPEAT_MODE = 170;
inline constexpr int PL_SET_PLAY_ORDER = 171;
inline constexpr int PL_GET_LAST_ADD_DIR = 172;
inline constexpr int PL_GET_PLAYLIST_STATS = 173;
inline constexpr int PL_RESCAN_ALL_TAG_METADATA = 174;
inline constexpr int PL_CLEAR_MEDIA_CACHE = 175;
inline constexpr int PL_PEEK_NEXT_AUTO = 176;
// The display row of one track, by playlist id and track id: (playlist id, track id). Answered by
// PLE_TRACK_ROW; it only reads.
inline constexpr int PL_GET_TRACK_ROW = 177;
// Repeat modes: the values of PL_SET_REPEAT_MODE.
inline constexpr int PL_REPEAT_STOP = 0;
inline constexpr int PL_REPEAT_NEXT_PLAYLIST = 1;
inline constexpr int PL_REPEAT_PLAYLIST = 2;
inline constexpr int PL_REPEAT_TRACK = 3;
// Play orders: the values of PL_SET_PLAY_ORDER.
inline constexpr int PL_ORDER_SEQUENTIAL = 0;
inline constexpr int PL_ORDER_SHUFFLE = 1;
inline constexpr int PL_EXPORT_STATE_BYTES = 160;
inline constexpr int PL_IMPORT_STATE_BYTES = 161;
inline constexpr int PL_INTERNAL_META_FLUSH = 162;
inline constexpr int PL_EXPORT_PLAYLIST_BYTES = 163;
// The playlists gateway's messages to itself, taken only from its own target as sender: the next
// chunk of an add, a now-playing cover found off the bus thread, a playlist file that an import
// read off the bus thread, the next step of a long playlist's sort, and the next step of an answer
// given a part at a time while the other requests wait (a long snapshot, a long sort's order).
inline constexpr int PL_INTERNAL_ADD_CHUNK = 164;
inline constexpr int PL_INTERNAL_COVER_FOUND = 165;
inline constexpr int PL_INTERNAL_IMPORT_READ = 166;
inline constexpr int PL_INTERNAL_SORT_STEP = 167;
inline constexpr int PL_INTERNAL_REPLY_STEP = 168;

// Playlists events.
inline constexpr int PLE_PLAYLISTS_PAGE = 200;
inline constexpr int PLE_TRACKS_PAGE = 201;
inline constexpr int PLE_SNAPSHOT = 202;
inline constexpr int PLE_PLAYLIST_ADDED = 204;
inline constexpr int PLE_PLAYLIST_RENAMED = 205;
inline constexpr int PLE_PLAYLIST_REMOVED = 206;
inline constexpr int PLE_PLAYLIST_ALL_REMOVED = 207;
inline constexpr int PLE_PLAYLIST_ACTIVE_CHANGED = 208;
inline constexpr int PLE_TRACKS_ADDED = 210;
inline constexpr int PLE_TRACKS_MOVED = 211;
inline constexpr int PLE_TRACKS_REORDERED = 212;
inline constexpr int PLE_TRACKS_REMOVED = 213;
inline constexpr int PLE_TRACKS_META_UPDATED = 214;
inline constexpr int PLE_SORT_STARTED = 216;
inline constexpr int PLE_SORT_PROGRESS = 217;
inline constexpr int PLE_SORT_ORDER_CHUNK = 218;
inline constexpr int PLE_SORT_DONE = 219;
inline constexpr int PLE_PROGRESS = 230;
inline constexpr int PLE_TRACK_RESOLVED = 240;
inline constexpr int PLE_TRACK_SELECTED = 241;
inline constexpr int PLE_NOW_PLAYING_COVER = 242;
inline constexpr int PLE_LAST_ADD_DIR = 243;
inline constexpr int PLE_PLAYLIST_STATS = 244;
inline constexpr int PLE_STATE_IMPORTED = 245;
inline constexpr int PLE_NEXT_PEEKED = 246;
inline constexpr int PLE_MEDIA_CACHE_CLEARED = 247;
// (playlist id, track id, the row as a TrackListItem), or (playlist id, track id) alone when that
// playlist holds no such track.
inline constexpr int PLE_TRACK_ROW = 248;
// To the user interfaces: the tracks a resolution or pick that chose what plays (never a peek)
// found without their file, passed over or asked for in vain, ((playlist id, track id, path), ...)
// in the order met. Sent after that request's PLE_TRACK_RESOLVED, which for a track asked for by
// id and found so is (playlist id, track id, ""): no track, as ever, and one already told.
inline constexpr int PLE_TRACKS_MISSING = 249;
inline constexpr int PLE_PLAYLIST_BYTES = 298;
inline constexpr int PLE_STATE_BYTES = 299;

// Book library.
inline constexpr int BL_REQUEST_STATE = 300;
inline constexpr int BL_REFRESH_REMOTE = 301;
inline constexpr int BL_DOWNLOAD_BOOK = 310;
inline constexpr int BL_REQUEST_COVER = 311;
inline constexpr int BL_ADD_BOOK_TO_NEW_PLAYLIST = 312;
inline constexpr int BL_ADD_BOOK_TO_PLAYLIST = 313;
inline constexpr int BL_CANCEL_BOOK_DOWNLOAD = 314;
inline constexpr int BL_GET_LAST_DOWNLOAD_DIR = 315;
inline constexpr int BL_EXPORT_STATE_BYTES = 360;
inline constexpr int BL_IMPORT_STATE_BYTES = 361;
inline constexpr int BLE_STATE = 390;
inline constexpr int BLE_ERROR = 391;
inline constexpr int BLE_BOOK_DOWNLOAD_STARTED = 392;
inline constexpr int BLE_BOOK_DOWNLOAD_PROGRESS = 393;
inline constexpr int BLE_BOOK_DOWNLOAD_DONE = 394;
inline constexpr int BLE_BOOK_DOWNLOAD_FAILED = 395;
inline constexpr int BLE_BOOK_DOWNLOAD_CANCELED = 397;
inline constexpr int BLE_LAST_DOWNLOAD_DIR = 398;
inline constexpr int BLE_COVER_READY = 396;
inline constexpr int BLE_STATE_BYTES = 399;

// Playlists request handled with the book library's imports.
inline constexpr int PL_IMPORT_PLAYLIST_FILE = 190;

// Bookmarks.
inline constexpr int BM_REQUEST_STATE = 800;
inline constexpr int BM_CREATE = 801;
inline constexpr int BM_UPDATE = 802;
inline constexpr int BM_DELETE = 803;
inline constexpr int BM_CLEAR = 804;
inline constexpr int BM_UPDATE_LAST_PLAYING = 805;
inline constexpr int BM_INVALIDATE = 806;
inline constexpr int BM_RESTORE = 807;
inline constexpr int BM_RESOLVE = 820;
inline constexpr int BM_EXPORT_STATE_BYTES = 860;
inline constexpr int BM_IMPORT_STATE_BYTES = 861;
inline constexpr int BME_STATE_CHANGED = 900;
inline constexpr int BME_ERROR = 901;
inline constexpr int BME_BOOKMARK_INVALIDATED = 902;
inline constexpr int BME_RESOLVED = 920;
inline constexpr int BME_RESOLVE_FAILED = 921;
inline constexpr int BME_STATE_BYTES = 941;

// Playback coordinator.
inline constexpr int PB_CMD_PLAY_SELECTED = 510;
inline constexpr int PB_CMD_PLAY_CURRENT_OR_FIRST = 511;
inline constexpr int PB_CMD_NEXT = 512;
inline constexpr int PB_CMD_PREV = 513;
inline constexpr int PB_CMD_STOP = 514;
inline constexpr int PB_CMD_PAUSE = 515;
inline constexpr int PB_CMD_SEEK = 516;
inline constexpr int PB_CMD_PLAY_BOOKMARK = 517;
inline constexpr int PB_CMD_NEXT_AUTO = 518;
// The coordinator's time-out of a query, posted by its timer thread to itself.
inline constexpr int PB_INTERNAL_QUERY_TIMEOUT = 530;
inline constexpr int PBE_ERROR = 550;
inline constexpr int PBE_PLAYBACK_START_FAILED = 551;

// Transport states, as the transport's events carry them.
inline constexpr int TR_STATE_STOPPED = 0;
inline constexpr int TR_STATE_PLAYING = 1;
inline constexpr int TR_STATE_PAUSED = 2;

// Transport requests.
inline constexpr int TR_CMD_PLAY = 1000;
inline constexpr int TR_CMD_STOP = 1001;
inline constexpr int TR_CMD_PAUSE = 1002;
inline constexpr int TR_CMD_SEEK = 1003;
inline constexpr int TR_CMD_REQUEST_STATE = 1004;
// Resumes a paused track where it was paused; a playing or stopped transport is left as it is.
// The coordinator sends it for a plain play while a track it started is still the transport's.
inline constexpr int TR_CMD_RESUME = 1005;
inline constexpr int TR_CMD_REQUEST_DEVICES = 1010;
inline constexpr int TR_CMD_REQUEST_DEVICE_SELECTED = 1011;
inline constexpr int TR_CMD_SELECT_DEVICE = 1012;
inline constexpr int TR_CMD_SET_VOLUME = 1013;
inline constexpr int TR_CMD_SET_VOLUME_BACK = 1014;
inline constexpr int TR_CMD_SET_MUTE = 1015;
inline constexpr int TR_CMD_SET_BACK_MUTE = 1016;
inline constexpr int TR_CMD_REQUEST_CONTROLS = 1017;
inline constexpr int TR_CMD_SET_OUTPUT_SAMPLE_RATE = 1020;
inline constexpr int TR_CMD_SET_RESAMPLE_ENABLED = 1021;
inline constexpr int TR_CMD_SET_BLOCK_SIZE = 1022;
inline constexpr int TR_CMD_SET_RING_CAPACITY_FRAMES = 1023;
inline constexpr int TR_CMD_REQUEST_BACKENDS = 1024;
inline constexpr int TR_CMD_SET_BACKEND = 1025;

// Transport events.
inline constexpr int TRE_FINISHED = 1050;
inline constexpr int TRE_ERROR = 1051;
inline constexpr int TRE_DEVICES_LIST = 1060;
inline constexpr int TRE_DEVICE_SELECTED = 1061;
inline constexpr int TRE_CONTROLS_CHANGED = 1062;
inline constexpr int TRE_PLAYBACK_STATE_CHANGED = 1063;
inline constexpr int TRE_PROGRESS = 1064;
inline constexpr int TRE_AUDIO_DATA = 1065;
inline constexpr int TRE_SIGNAL_LEVELS_FRAME = 1066;
inline constexpr int TRE_STATE = 1067;
inline constexpr int TRE_MEDIA_CACHE_PROGRESS = 1068;
inline constexpr int TRE_BACKENDS_CHANGED = 1069;
inline constexpr int TRE_METER_SETTINGS = 1070;
// A track the transport could not start, or stopped at an error while it played: (playlist id,
// track id, path, message), to the user interfaces, after the TRE_ERROR that says the same, so
// they can tell which chapter failed.
inline constexpr int TRE_PLAYBACK_FAILED = 1071;
inline constexpr int TR_CMD_SET_METER_SETTINGS = 1030;

// Effects chain, executed by the transport.
inline constexpr int VST_CMD_REQUEST_STATE = 1100;
inline constexpr int VST_CMD_ADD_PLUGIN = 1101;
inline constexpr int VST_CMD_MOVE_PLUGIN = 1102;
inline constexpr int VST_CMD_REMOVE_PLUGIN = 1103;
inline constexpr int VST_CMD_OPEN_EDITOR = 1104;
inline constexpr int VST_CMD_CLOSE_EDITOR = 1108;
inline constexpr int VST_CMD_QUERY_EDITOR_RECT = 1109;
inline constexpr int VST_CMD_LIST_PRESETS = 1110;
inline constexpr int VST_CMD_SAVE_PRESET = 1111;
inline constexpr int VST_CMD_APPLY_PRESET = 1112;
inline constexpr int VST_CMD_DELETE_PRESET = 1113;
inline constexpr int VST_CMD_SCAN_REQUEST_CACHED = 1105;
inline constexpr int VST_CMD_SCAN_START = 1106;
inline constexpr int VST_CMD_SCAN_STOP = 1107;
inline constexpr int VST_EV_STATE_CHANGED = 1150;
inline constexpr int VST_EV_ERROR = 1151;
inline constexpr int VST_EV_SCAN_STATUS = 1152;
inline constexpr int VST_EV_SCAN_LIST = 1153;
inline constexpr int VST_EV_EDITOR_RECT = 1154;
inline constexpr int VST_EV_EDITOR_CLOSED = 1155;
inline constexpr int VST_EV_PRESETS = 1156;
inline constexpr int TR_CMD_SET_GUI_DISPATCHER = 1055;

// Transport state exchange with storage.
inline constexpr int TR_EXPORT_STATE_BYTES = 1080;
inline constexpr int TR_IMPORT_STATE_BYTES = 1081;
inline constexpr int TR_STATE_BYTES = 1099;

// Store keys: the keys of the blobs in the state file.
inline constexpr int STORE_KEY_PLAYLISTS = 1;
inline constexpr int STORE_KEY_BOOKMARKS = 2;
inline constexpr int STORE_KEY_TRANSPORT = 3;
inline constexpr int STORE_KEY_WAVEFORM = 4;
inline constexpr int STORE_KEY_BOOK_LIBRARY = 5;

// Waveform.
inline constexpr int WF_REQUEST_STATE = 1200;
inline constexpr int WF_SET_CACHE_MAX_MB = 1201;
inline constexpr int WF_SET_WAVE_POINTS = 1202;
inline constexpr int WF_SET_CHUNK_POINTS = 1203;
inline constexpr int WF_CLEAR_CACHE = 1204;
inline constexpr int WF_EXPORT_STATE_BYTES = 1260;
inline constexpr int WF_IMPORT_STATE_BYTES = 1261;
inline constexpr int WFE_STATE = 1290;
inline constexpr int WFE_ERROR = 1291;
inline constexpr int WFE_WAVE_STARTED = 1292;
inline constexpr int WFE_WAVE_CHUNK = 1293;
inline constexpr int WFE_WAVE_DONE = 1294;
inline constexpr int WFE_WAVE_ERROR = 1295;
inline constexpr int WFE_STATE_BYTES = 1299;

// Storage.
inline constexpr int ST_LOAD_BLOB = 600;
inline constexpr int ST_SAVE_BLOB = 601;
// Several blobs written together, in one replacement of the state file: ((key, blob), ...). Each
// key is reported as a save of its own (STE_BLOB_SAVED) with the request's correlation.
inline constexpr int ST_SAVE_BLOBS = 602;
inline constexpr int STE_BLOB_LOADED = 700;
inline constexpr int STE_BLOB_SAVED = 701;
// What could not be read is put aside beside the state file, never lost. An owner that cannot
// read the blob storage handed it sends it back, (store key, blob): storage keeps a copy in a
// file of its own before it writes that key again. With the blob storage may hand the blob of the
// same key in the save before (the owner's import message (blob, previous)); an owner that cannot
// read the blob whole and reads that one takes it instead, and sends the blob back marked so
// (store key, blob, lost or an empty map, {"restored": true}); one that cannot read either goes
// on as without it, and the save before's blob is not handed again. An owner that read the blob but had to leave
// parts of it out sends it back the same way with what it left out, (store key, blob, lost).
// Each file put aside is announced to the user interfaces once, (store key, path) or (store key,
// path, lost), the key 0 for the state file itself; the list of those announced so far, a list
// of such entries, answers a request for it.
inline constexpr int ST_SET_ASIDE_BLOB = 603;
inline constexpr int ST_REQUEST_SET_ASIDE = 604;
inline constexpr int STE_SET_ASIDE = 702;
inline constexpr int STE_SET_ASIDE_LIST = 703;
// The keys of the state file itself: damaged when read, with no earlier save to fall back on, so
// the state starts afresh; damaged when read, and the state of the save before restored; found
// damaged at a save, and replaced by the state the program holds.
inline constexpr int SET_ASIDE_STATE_FILE = 0;
inline constexpr int SET_ASIDE_STATE_FILE_RESTORED = -1;
inline constexpr int SET_ASIDE_STATE_FILE_REPLACED = -2;
// Told with the state of the save before restored, as SET_ASIDE_STATE_FILE_RESTORED, the path that
// of the state file: it was missing; it could not be read (and stays where it is). And a state file
// that could not be read at the start, readable since: moved aside, and replaced by the state the
// program holds, which came from the save before.
inline constexpr int SET_ASIDE_STATE_FILE_MISSING_RESTORED = -3;
inline constexpr int SET_ASIDE_STATE_FILE_UNREADABLE_RESTORED = -4;
inline constexpr int SET_ASIDE_STATE_FILE_UNREAD_REPLACED = -5;
// The state file can be neither read nor replaced, so the state is not being saved: (reason,
// path, the system's words), told to the user interfaces once, and again to one that asks
// (ST_REQUEST_SET_ASIDE). The reasons: something else (only the system's words say what); a
// folder where the state file belongs; a file where a folder of its path belongs; no permission
// for the file or its folder; a folder on a read-only file system. The path names the file or
// the folder the reason is about.
inline constexpr int STE_NOT_SAVING = 704;
inline constexpr int NOT_SAVING_OTHER = 0;
inline constexpr int NOT_SAVING_FOLDER_IN_PLACE = 1;
inline constexpr int NOT_SAVING_NO_FOLDER = 2;
inline constexpr int NOT_SAVING_NO_PERMISSION = 3;
inline constexpr int NOT_SAVING_READ_ONLY = 4;
// The state is saved again (a replacement of the state file succeeded after STE_NOT_SAVING): (),
// to the user interfaces, which take that notice down.
inline constexpr int STE_SAVING_AGAIN = 705;
// An owner that holds its stored blob unread for the session (the machine could not read it, see
// below) tells storage, (store key, why), and storage tells the user interfaces once, (store key),
// and again to one that asks (ST_REQUEST_SET_ASIDE): what changes in that part is not saved.
inline constexpr int ST_KEY_WITHHELD = 605;
inline constexpr int STE_KEY_NOT_SAVED = 706;
// The map `lost` names the parts left out, the rest of the blob having been read: how many of
// its records (bookmarks, tracks), and whether its resume point, its settings or its effects
// chain. Without it, nothing of the blob could be read.
inline constexpr char SET_ASIDE_LOST_RECORDS[] = "records";
inline constexpr char SET_ASIDE_LOST_RESUME_POINT[] = "resume_point";
inline constexpr char SET_ASIDE_LOST_SETTINGS[] = "settings";
inline constexpr char SET_ASIDE_LOST_EFFECTS[] = "effects";
// The output device the stored settings name, which the device list no longer holds.
inline constexpr char SET_ASIDE_LOST_DEVICE[] = "device";
// An owner answers a request for its state (the *_STATE_BYTES answers) with (store key, none)
// instead of bytes when it holds nothing it may write over what is stored: its stored blob could
// not be read for want of memory, so it is kept as stored for the rest of the session. Such an
// answer is never sent to storage itself.

// Command-line launch.
inline constexpr int CLI_CMD_APPLY = 2000;
// What a launch request named or its folders held that could not be opened, and so was not added:
// announced to the user interfaces once per request, (notice id, count, (name, ...), (why, ...))
// with at most the first few names, each with why it was left out (LEFT_OUT_NAME_NOT_TEXT, or
// the empty text where nothing more can be said); an interface that starts later asks for the
// list of those announced so far, answered as ((notice id, count, (name, ...), (why, ...)), ...).
// A notice without its whys says nothing more of any name.
inline constexpr int CLI_REQUEST_LEFT_OUT = 2010;
// Used by the launch service alone: the mark it posts itself once the quit has closed its intake,
// which reaches it after every request queued before.
inline constexpr int CLI_INTERNAL_INTAKE_CLOSED = 2011;
inline constexpr char LEFT_OUT_NAME_NOT_TEXT[] = "name_not_text";
inline constexpr int CLIE_LEFT_OUT = 2070;
inline constexpr int CLIE_LEFT_OUT_LIST = 2071;

}  // namespace vantoli
