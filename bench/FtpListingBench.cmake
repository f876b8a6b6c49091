# ftp_listing_bench: a listing of many files through TNMFTP from the local vsftpd, next to curl listing the
# same folder. Run it with bench/ftp-listing-bench.sh BUILD_DIR.
add_executable(ftp_listing_bench ${CMAKE_CURRENT_LIST_DIR}/FtpListingBench.cpp)
target_link_libraries(ftp_listing_bench PRIVATE nmftp)
