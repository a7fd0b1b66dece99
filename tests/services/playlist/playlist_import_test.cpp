#include "vantoli/services/playlist/playlist_import.h"

#include <gtest/gtest.h>

namespace vantoli {
namespace {

TEST(PlaylistImport, PlaylistLikeByLastExtensionInAnyCase) {
    struct Case {
        const char* path;
        bool like;
    };
    const Case cases[] = {
        {"/books/a.m3u", true},          {"/books/a.M3U8", true},
        {"  /books/a.pls  ", true},      {"a.XSPF", true},
        {"/books/image.cue", true},      {"http://host/live.m3u", true},
        {"/books/a.mp3", false},         {"/books/a.m3u.mp3", false},
        {"/books/a.m3u/track.mp3", false}, {"/books/.m3u", false},
        {"", false},                     {"   ", false},
        {"m3u", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_playlist_like(c.path), c.like) << c.path;
}

}  // namespace
}  // namespace vantoli
