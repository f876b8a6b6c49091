# envoi_ftp_install_library(TARGET NAME HEADER...): a component's static library as developers get it
# (install component "dev"): EnvoiFtp::NAME in the package EnvoiFtp (cmake/CMakeLists.txt), the file
# libenvoi-ftp-TARGET.a (a bare libplatform.a in a system folder would invite clashes), and the given
# headers (relative to the caller's folder) under include/envoi-ftp/ at their paths from the source root,
# so that "net/ftp/NMFtp.h" is found the same way inside and outside the tree.
function(envoi_ftp_install_library target name)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME envoi-ftp-${target})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/envoi-ftp>)
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES ${ARGN})
  install(TARGETS ${target} EXPORT EnvoiFtpTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/envoi-ftp COMPONENT dev)
endfunction()
