/*
 * Holds the one table of listing formats and answers two lookups over it: the format of a vendor
 * code, and the vendor a "SYST" reply names, found by substring search in table order.
 */
#include "net/ftp/ListingFormats.h"

#include <array>

namespace NMFtp {

namespace {

template <class T>
std::unique_ptr<TFTPDirectoryList> Make() {
    return std::make_unique<T>();
}

// A "VMS" reply also contains "VM", so listing VM first would make VendorOfSyst report a VMS
// server as VM.
constexpr std::array<TListingFormat, 9> kFormats = {{
    {vendorUnix, "UNIX", Make<TFTPUnixList>},
    {vendorNetWare, "NETWARE", Make<TFTPNETWAREList>},
    {vendorDOS, "DOS", Make<TFTPDOSList>},
    {vendorVMS, "VMS", Make<TFTPVMSList>},
    {vendorMVS, "MVS", Make<TFTPMVSList>},
    {vendorVM, "VM", Make<TFTPVMList>},
    {vendorMacOS, "MACOS", Make<TFTPMACOSList>},
    {vendorOS400, "OS/400", Make<TFTPAS400List>},
    {vendorOther, nullptr, Make<TFTPOTHERList>},
}};

}  // namespace

std::span<const TListingFormat> ListingFormats() { return kFormats; }

const TListingFormat* ListingFormatOf(std::int32_t Vendor) {
    for (const TListingFormat& f : kFormats)
        if (f.Vendor == Vendor) return &f;
    return nullptr;
}

std::int32_t VendorOfSyst(std::string_view SystReply) {
    for (const TListingFormat& f : kFormats)
        if (f.SystWord && SystReply.find(f.SystWord) != std::string_view::npos) return f.Vendor;
    return vendorOther;
}

}  // namespace NMFtp
