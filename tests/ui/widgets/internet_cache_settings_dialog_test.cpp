/*
 * Checks how saved_media_cache_policy turns the stored cache size and retention time into a byte
 * limit and a number of days. One test writes an ini file as text and opens it with QSettings, so
 * odd spellings reach the parser as typed. The other sets integers on the settings object and
 * reads them back through that same object.
 */
#include "vantoli/ui/widgets/internet_cache_settings_dialog.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <limits>

namespace vantoli {
namespace {

constexpr std::int64_t GiB = 1073741824LL;
constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();

// The settings file as a listener may have edited it by hand: the values are written as text.
struct HandEditedIni {
    QTemporaryDir dir;
    QString path = dir.path() + "/vantoli.ini";
    explicit HandEditedIni(const QByteArray& body) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(body);
    }
};

TEST(SavedMediaCachePolicy, HandEditedValuesGiveTheStoredOrTheDefaultLimits) {
    struct Case {
        const char* gb;  // nullptr: key absent
        const char* days;
        std::int64_t max_bytes;
        std::int64_t retention_days;
    };
    // Zero, fractions and text that is no whole number give the defaults, while a negative number
    // is raised to 1. For the overflow rows, 8589934592 is 2^33 and a GiB is 2^30 bytes, so the
    // product 2^63 is one more than TOP.
    const Case cases[] = {
        {nullptr, nullptr, 2 * GiB, 7},
        {"3", "30", 3 * GiB, 30},
        {"0", "0", 2 * GiB, 7},
        {"-5", "-5", GiB, 1},
        {"abc", "abc", 2 * GiB, 7},
        {"1e30", "1e30", 2 * GiB, 7},
        {"2.5", "1.5", 2 * GiB, 7},
        {"", "", 2 * GiB, 7},
        {"1024", "3650", 1024 * GiB, 3650},
        // Sizes whose byte count does not fit in 64 bits: the largest count, never a wrapped one.
        {"9000000000", "7", TOP, 7},
        {"8589934592", "7", TOP, 7},
        {"99999999999999999999999", "99999999999999999999999", TOP, TOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gb ? c.gb : "(absent)") + " / " + (c.days ? c.days : "(absent)"));
        QByteArray body = "[internet_cache]\n";
        // A null pointer leaves the line out, whereas an empty string writes the key with no
        // value.
        if (c.gb) body += QByteArray("max_size_gb=") + c.gb + "\n";
        if (c.days) body += QByteArray("retention_days=") + c.days + "\n";
        HandEditedIni ini(body);
        QSettings settings(ini.path, QSettings::IniFormat);
        const MediaCachePolicy policy = saved_media_cache_policy(settings);
        EXPECT_EQ(policy.max_bytes, c.max_bytes);
        EXPECT_EQ(policy.retention_days, c.retention_days);
    }
}

TEST(SavedMediaCachePolicy, ReadsWhatTheSettingsObjectHolds) {
    HandEditedIni ini("");
    QSettings settings(ini.path, QSettings::IniFormat);
    settings.setValue("internet_cache/max_size_gb", 5);
    settings.setValue("internet_cache/retention_days", 12);
    const MediaCachePolicy policy = saved_media_cache_policy(settings);
    EXPECT_EQ(policy.max_bytes, 5 * GiB);
    EXPECT_EQ(policy.retention_days, 12);
}

}  // namespace
}  // namespace vantoli
