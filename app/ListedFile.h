// Finds a file in the lines of a folder's listing ("LIST"), as Unix-style and Windows-style servers write
// them, to tell the user what a new upload would replace. The lines are read by the FTP client's parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TListedFile {
    std::int64_t Size = 0;
    // As the listing gives it, the month in French: "12 déc. 10:00", "1 janv. 2026", "12-12-26 10:00AM".
    std::string Date;
};

// The file called Name (exact bytes) in the listing; a folder or a link of that name is not one.
std::optional<TListedFile> FindListedFile(const std::vector<std::string>& Lines, const std::string& Name);
