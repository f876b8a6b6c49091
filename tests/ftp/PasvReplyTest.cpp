// The port of a "PASV" reply, with the replies that fuzzing turned up.
#include <gtest/gtest.h>

#include <string>

#include "net/ftp/NMFtp.h"

using NMFtp::TNMFTP;

TEST(PasvReply, PortFromTheLastTwoPieces) {
    struct Case {
        std::string reply;
        std::int32_t port;
    };
    const Case cases[] = {
        {"227 Entering Passive Mode (10,0,0,7,19,137)\r\n", 19 * 256 + 137},
        {"227 Entering Passive Mode (127,0,0,1,255,255).\r\n", 65535},
        {"227 Entering passive mode (127,0,0,1,117,52)\r\n", 117 * 256 + 52},
        {"227 Entering Passive Mode (127,0,0,1,0,1)\r\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(TNMFTP::PasvPort(c.reply), c.port) << c.reply;
}

// A piece beyond a byte, or port 0, names no port to connect to: the conversion error, before any connect.
TEST(PasvReply, PiecesBeyondAByteOrPortZeroRaiseTheConversionError) {
    for (const char* reply : {"227 (1,2,3,4,16777216,5)", "227 (1,2,3,4,256,0)", "227 (1,2,3,4,1,256)",
                              "227 (1,2,3,4,-1,0)", "227 (1,2,3,4,0,0)",
                              // The first input of the pasv_reply fuzz target that overflowed.
                              ",\x0c,,,60400014,232),,1"})
        EXPECT_THROW(TNMFTP::PasvPort(reply), vcl::EConvertError) << reply;
}

TEST(PasvReply, PiecesThatAreNoNumbersRaiseTheConversionError) {
    for (const char* reply : {"227 =10,0,0,7,19,137", "425 Cannot open data connection",
                              "227 (10,0,0,7,x,137)", "227 (10,0,0,7,19,99999999999)", ""})
        EXPECT_THROW(TNMFTP::PasvPort(reply), vcl::EConvertError) << reply;
}

TEST(EpsvReply, PortBetweenTheDelimiters) {
    struct Case {
        std::string reply;
        std::int32_t port;
    };
    const Case cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
        {"229 Entering Extended Passive Mode (|||65535|)", 65535},
        {"229 EPSV ok (!!!1!)", 1},  // any delimiter from 33 to 126
        {"229 (a) then (|||2121|)", 2121},  // the first parenthesis that holds the form
    };
    for (const auto& c : cases) EXPECT_EQ(TNMFTP::EpsvPort(c.reply), c.port) << c.reply;
}

TEST(EpsvReply, AnythingElseRaisesTheConversionError) {
    for (const char* reply : {
             "229 Entering Extended Passive Mode (|||0|)",       // port 0
             "229 Entering Extended Passive Mode (|||65536|)",   // beyond a port
             "229 Entering Extended Passive Mode (|||999999|)",  // too many digits
             "229 Entering Extended Passive Mode (|||-1|)",      // a sign
             "229 Entering Extended Passive Mode (||| 21|)",     // a space
             "229 Entering Extended Passive Mode (|||21)",       // no closing delimiter
             "229 Entering Extended Passive Mode (|||21|",       // no parenthesis
             "229 Entering Extended Passive Mode (|1|::1|21|)",  // an address: not this form
             "229 Entering Extended Passive Mode (|!|21|)",      // delimiters that differ
             "229 Entering Extended Passive Mode (   21 )",      // space as delimiter
             "229 Entering Extended Passive Mode (111211)",      // a digit as delimiter
             "229 Entering Extended Passive Mode", "500 EPSV not understood", "", "("})
        EXPECT_THROW(TNMFTP::EpsvPort(reply), vcl::EConvertError) << reply;
}
