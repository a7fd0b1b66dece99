// What the metadata scanner reads out of files and servers: base64 texts, Vorbis comment
// bodies, Monkey's Audio headers, FLAC picture blocks, tag numbers and picture kinds, and the
// public audio archive's item metadata. The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vantoli/services/playlist/metadata_service.h"

using namespace vantoli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const QByteArray in = fuzz::bytes(data + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            if (const auto d = decode_base64_lenient(in); d && d->size() > in.size()) __builtin_trap();
            break;
        case 1:
            if (const auto tags = parse_vorbis_comment(in))
                for (const auto& [key, values] : *tags)
                    for (const QByteArray& v : values)
                        if (v.size() > in.size()) __builtin_trap();
            break;
        case 2:
            if (const auto h = parse_monkeys_audio_header(in); h && (h->sample_rate < 0 || h->channels < 0))
                __builtin_trap();
            break;
        case 3: {
            const auto [mime, picture] = TamselExtractor::_parse_flac_picture_block(in);
            if (picture.size() > in.size()) __builtin_trap();
            break;
        }
        case 4:
            (void)parse_tag_number(QString::fromUtf8(in));
            break;
        case 5:
            (void)TamselExtractor::_guess_image_ext(in, QString::fromUtf8(in.left(32)));
            break;
        case 6: {
            const JsonPtr doc = metadata_detail::item_metadata_from_body(in);
            if (!doc || !doc->is_object()) __builtin_trap();
            MetadataEntry e;
            (void)TamselExtractor::_apply_archive_metadata(e, *doc);
            if (const auto files = doc->find("files"); files != doc->end() && files->is_array())
                for (const Json& f : *files) {
                    MetadataEntry fe;
                    (void)TamselExtractor::_apply_archive_metadata(fe, f);
                    if (fe.dur_ms < 0 || fe.file_size < 0) __builtin_trap();
                }
            break;
        }
    }
    return 0;
}
