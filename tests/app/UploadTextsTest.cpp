// What the window writes about files and uploads: French numbers and durations, the progress bar's text,
// and a file found in a listing as the servers write it.
#include <gtest/gtest.h>

#include "app/FrenchText.h"
#include "app/ListedFile.h"
#include "app/UploadProgress.h"

namespace {

TEST(FrenchTextTest, NumbersAndDurations) {
    const std::pair<std::int64_t, const char*> grouped[] = {{0, "0"},
                                                            {999, "999"},
                                                            {1000, "1 000"},
                                                            {1047040, "1 047 040"},
                                                            {30000000, "30 000 000"},
                                                            {-1234567, "-1 234 567"},
                                                            {INT64_MIN, "-9 223 372 036 854 775 808"}};
    for (const auto& [value, text] : grouped) EXPECT_EQ(FrenchText::Grouped(value), text) << value;
    EXPECT_EQ(FrenchText::Decimal(12.345, 1), "12,3");
    EXPECT_EQ(FrenchText::Decimal(0.04, 1), "0,0");
    EXPECT_EQ(FrenchText::Decimal(85.4, 0), "85");
    const std::pair<double, const char*> durations[] = {{0, "0 s"},         {-3, "0 s"},
                                                        {7.2, "8 s"},       {59.5, "1 min 00 s"},
                                                        {65, "1 min 05 s"}, {3725, "1 h 02 min"}};
    for (const auto& [seconds, text] : durations) EXPECT_EQ(FrenchText::Duration(seconds), text) << seconds;
}

TEST(UploadProgressTest, PercentThenRateAndTimeLeftOverTheRecentPast) {
    using namespace std::chrono_literals;
    const TUploadProgress::Clock::time_point t0{};
    TUploadProgress p;
    p.Start(30000000, t0);
    EXPECT_EQ(p.Text(), "0 %");
    // The first second fills the socket's buffers: no rate is told from it.
    p.Sent(4000000, t0 + 200ms);
    EXPECT_EQ(p.Text(), "13 %");
    p.Sent(5000000, t0 + 900ms);
    EXPECT_EQ(p.Text(), "16 %");
    p.Sent(7000000, t0 + 1900ms);
    EXPECT_EQ(p.Text(), "23 % · 2,0 Mo/s · reste 12 s");
    // The link slows down: the rate is taken over the last few seconds (here since 1.9 s).
    p.Sent(7500000, t0 + 5900ms);
    p.Sent(7620000, t0 + 6900ms);
    EXPECT_EQ(p.Text(), "25 % · 124 ko/s · reste 3 min 01 s");
    p.Sent(30000000, t0 + 8s);
    EXPECT_EQ(p.Percent(), 100);

    TUploadProgress empty;
    empty.Start(0, t0);
    EXPECT_EQ(empty.Percent(), 100);
    EXPECT_EQ(empty.Text(), "100 %");
}

TEST(ListedFileTest, FindsTheFileAsEachServerListsIt) {
    struct Case {
        const char* line;
        const char* name;
        std::optional<std::int64_t> size;  // none: not found
        const char* date;
    };
    const Case cases[] = {
        // vsftpd, pyftpdlib, proftpd, pure-ftpd
        {"-rw-r--r--    1 1000     1000       150000 Dec 12 10:00 rapport.txt", "rapport.txt", 150000,
         "12 déc. 10:00"},
        {"-rw-r--r--   1 user     group        5 Jan 01  2026 rapport.txt", "rapport.txt", 5, "1 janv. 2026"},
        {"-rw-r--r--   1 ftp      ftp            42 Aug 03 09:15 compte-rendu réunion.txt",
         "compte-rendu réunion.txt", 42, "3 août 09:15"},
        {"-rw-r--r--    1 1000       1000              7 Feb 28 23:59 a", "a", 7, "28 févr. 23:59"},
        // No group column; an owner named like a month; a line end left on.
        {"-rw-r--r-- 1 owner 12 Mar 05 2025 x.bin\r", "x.bin", 12, "5 mars 2025"},
        {"-rw-r--r-- 1 Jan 12 5 Dec 12 10:00 x", "x", 5, "12 déc. 10:00"},
        // A Windows-style server.
        {"12-12-26  10:00AM              1234 rapport.txt", "rapport.txt", 1234, "12-12-26 10:00AM"},
        // Not the file: another name, a name that only ends like it, a folder, a link, garbage.
        {"-rw-r--r--   1 ftp ftp 5 Jan 01  2026 rapport.txt", "port.txt", std::nullopt, ""},
        {"-rw-r--r--   1 ftp ftp 5 Jan 01  2026 mon rapport.txt", "rapport.txt", std::nullopt, ""},
        {"drwxr-xr-x   2 ftp ftp 4096 Jan 01  2026 rapport.txt", "rapport.txt", std::nullopt, ""},
        {"lrwxrwxrwx   1 ftp ftp 9 Jan 01  2026 lien -> rapport.txt", "rapport.txt", std::nullopt, ""},
        {"12-12-26  10:00AM       <DIR>          rapport.txt", "rapport.txt", std::nullopt, ""},
        {"total 12", "12", std::nullopt, ""},
        {"", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const std::optional<TListedFile> found = FindListedFile({"total 8", c.line}, c.name);
        ASSERT_EQ(found.has_value(), c.size.has_value()) << c.line;
        if (!found) continue;
        EXPECT_EQ(found->Size, *c.size) << c.line;
        EXPECT_EQ(found->Date, c.date) << c.line;
    }
}

}  // namespace
