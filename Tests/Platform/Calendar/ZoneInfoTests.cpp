// Zones read from the system's zone files, checked against the C library's reading of the same files and
// of the same POSIX TZ strings.
#include "Platform/Calendar/ZoneInfo.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "Platform/Calendar/CivilDays.hpp"
#include "Support/TempDir.hpp"

namespace platform::calendar {
namespace {

namespace fs = std::filesystem;

// The C library's offset at `utc` under the TZ setting in force.
std::int64_t libraryOffset(std::int64_t utc) {
    const auto seconds = static_cast<std::time_t>(utc);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local.tm_gmtoff;
}

class Tz {
  public:
    explicit Tz(const std::string& value) : env_("TZ", value) { tzset(); }
    ~Tz() { tzset(); }

  private:
    quillet::test::ScopedEnv env_;
};

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ZoneInfo, EveryZoneAgreesWithTheCLibraryBeforeAndAfterItsListedChanges) {
    // Every zone of the database, from 1900 to 2200: a few instants a year, and every third day of the
    // years where the listed changes of most zones end and their rule takes over.
    const fs::path folder = ZoneInfo::databaseFolder();
    std::vector<std::int64_t> instants;
    for (std::int64_t year = 1900; year <= 2200; ++year) {
        for (const unsigned month : {1u, 4u, 7u, 10u}) {
            instants.push_back(daysFromCivil(year, month, 15) * secondsPerDay + 43200);
        }
    }
    for (std::int64_t day = daysFromCivil(2035, 1, 1); day < daysFromCivil(2042, 1, 1); day += 3) {
        instants.push_back(day * secondsPerDay + 7 * 3600);
    }
    std::size_t zones = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path relative = fs::relative(entry.path(), folder);
        const std::string name = relative.generic_string();
        // Leap-second zones count seconds the C library adds back; the posix/ copies repeat the others.
        if (!entry.is_regular_file() || name.starts_with("right/") || name.starts_with("posix/")) continue;
        if (fileText(entry.path()).substr(0, 4) != "TZif") continue;
        const auto zone = ZoneInfo::named(name);
        ASSERT_TRUE(zone) << name;
        ++zones;
        const Tz tz(":" + name);
        int mismatches = 0;
        for (const std::int64_t utc : instants) {
            if (zone->offsetAt(utc) != libraryOffset(utc) && ++mismatches <= 3) {
                ADD_FAILURE() << name << " at " << utc << ": " << zone->offsetAt(utc) << " against "
                              << libraryOffset(utc);
            }
        }
    }
    EXPECT_GT(zones, 300u);
}

TEST(ZoneInfo, RulesOfTzStringsAgreeWithTheCLibrary) {
    // Rules north and south, at half and quarter hours, with negative and late change times, Julian days,
    // days of the year and a "summer" behind standard time.
    for (const std::string rule :
         {"CET-1CEST,M3.5.0,M10.5.0/3", "<-0330>3:30<-0230>,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3",
          "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
          "IST-1GMT0,M10.5.0,M3.5.0/1", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "AAA3BBB,J60/2,J300",
          "XXX-5YYY-6,59,300/-3", "UTC0", "ABC+2:30"}) {
        const auto parsed = ZoneInfo::Rule::parse(rule);
        ASSERT_TRUE(parsed) << rule;
        const Tz tz(rule);
        int mismatches = 0;
        // Every quarter of an hour of two years, one of them a leap year.
        for (std::int64_t utc = daysFromCivil(2027, 1, 1) * secondsPerDay;
             utc < daysFromCivil(2029, 1, 1) * secondsPerDay; utc += 900) {
            if (parsed->offsetAt(utc) != libraryOffset(utc) && ++mismatches <= 3) {
                ADD_FAILURE() << rule << " at " << utc << ": " << parsed->offsetAt(utc) << " against "
                              << libraryOffset(utc);
            }
        }
    }
    // Summer time all year, as zone files write it: the C library reads the first hours of each year as
    // standard time, before the year's "start" at midnight.
    const auto always = ZoneInfo::Rule::parse("EST5EDT,0/0,J365/25");
    ASSERT_TRUE(always);
    for (const std::int64_t utc :
         {daysFromCivil(2027, 1, 1) * secondsPerDay, daysFromCivil(2027, 7, 1) * secondsPerDay,
          daysFromCivil(2028, 1, 1) * secondsPerDay + 4 * 3600 + 3599}) {
        EXPECT_EQ(always->offsetAt(utc), -4 * 3600) << utc;
    }
    for (const std::string bad :
         {"", "AB3", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0",
          "CET-25", "CET-1CEST,J0,J300", "<CET-1", "CET-1CEST,366,1"}) {
        EXPECT_FALSE(ZoneInfo::Rule::parse(bad)) << bad;
    }
}

TEST(ZoneInfo, NamesOutsideTheDatabaseAndDamagedFilesAreRefused) {
    for (const std::string name : {"", "../../etc/passwd", "/etc/localtime", "Europe/../../etc/passwd",
                                   "Europe//Berlin", "Not/AZone", "Europe/Berlin\nx", "zone.tab", "Europe"}) {
        EXPECT_FALSE(ZoneInfo::named(name)) << name;
    }
    ASSERT_TRUE(ZoneInfo::named("Europe/Berlin"));

    // Every cut of a real file, and its counts made to overrun it, are refused or read within the file.
    const std::string berlin = fileText(ZoneInfo::databaseFolder() / "Europe/Berlin");
    for (std::size_t size = 0; size < berlin.size(); size += size < 200 ? 1 : 37) {
        if (const auto zone = ZoneInfo::fromFile(berlin.substr(0, size))) (void)zone->offsetAt(0);
    }
    for (std::size_t at = 20; at < 44; ++at) {
        std::string damaged = berlin;
        damaged[at] = '\x7f';
        if (const auto zone = ZoneInfo::fromFile(damaged)) (void)zone->offsetAt(0);
    }
    // A file given by TZDIR whose changes go back in time.
    quillet::test::TempDir dir;
    std::string backwards = berlin;
    const std::size_t secondBlock = backwards.find("TZif", 4);
    ASSERT_NE(secondBlock, std::string::npos);
    std::swap_ranges(backwards.begin() + static_cast<long>(secondBlock) + 44 + 8,
                     backwards.begin() + static_cast<long>(secondBlock) + 44 + 16,
                     backwards.begin() + static_cast<long>(secondBlock) + 44 + 16);
    std::ofstream(dir / "Backwards", std::ios::binary) << backwards;
    const quillet::test::ScopedEnv tzdir("TZDIR", dir.path().string());
    EXPECT_FALSE(ZoneInfo::named("Backwards"));
    EXPECT_FALSE(ZoneInfo::named("Europe/Berlin"));  // only the folder TZDIR names
}

}  // namespace
}  // namespace platform::calendar
