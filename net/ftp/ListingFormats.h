// The listing formats that the FTP client knows, in one table: for each server type its vendor code, the
// word of a "SYST" reply that names it and the parser of its "LIST" lines. List detects the type and makes
// its parser from here; a caller that keeps a listing's lines reads their entries through the same parsers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "net/ftp/DirectoryList.h"

namespace NMFtp {

// Server types, as detected from the "SYST" reply.
constexpr std::int32_t vendorUnix = 2400;
constexpr std::int32_t vendorDOS = 2401;
constexpr std::int32_t vendorVM = 2402;
constexpr std::int32_t vendorMacOS = 2404;
constexpr std::int32_t vendorVMS = 2406;
constexpr std::int32_t vendorMVS = 2408;
constexpr std::int32_t vendorOther = 2410;
constexpr std::int32_t vendorAuto = 2411;  // server type not yet detected
constexpr std::int32_t vendorOS400 = 2414;
constexpr std::int32_t vendorNetWare = 2416;

struct TListingFormat {
    std::int32_t Vendor;
    // The word of a "SYST" reply ("215 UNIX Type: L8") that names the type; null for vendorOther, the type
    // of every server that names none.
    const char* SystWord;
    std::unique_ptr<TFTPDirectoryList> (*MakeParser)();
};

// Every format, in the order a "SYST" reply is searched (VMS before VM), vendorOther last.
std::span<const TListingFormat> ListingFormats();
// The format of a vendor code; null for vendorAuto or a code that names none.
const TListingFormat* ListingFormatOf(std::int32_t Vendor);
// The server type that a "SYST" reply names: the first format whose word it contains, else vendorOther.
std::int32_t VendorOfSyst(std::string_view SystReply);

}  // namespace NMFtp
