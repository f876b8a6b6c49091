# Debian packages made by CPack ("cpack -G DEB" in the build folder), one per install component:
#   envoi-ftp          the program, its launcher entry, icons and AppStream metadata (component "app")
#   libenvoi-ftp-dev   the FTP and socket components for other programs: static libraries, headers and
#                      the CMake package EnvoiFtp (component "dev")
# The program's shared-library dependencies are found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME envoi-ftp)
set(CPACK_PACKAGE_VENDOR "Envoi FTP")
set(CPACK_PACKAGE_CONTACT "Envoi FTP <envoi-ftp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dépôt de fichiers par FTP dans le dossier de l'organisation")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The program as Debian ships programs: without its debugging sections.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL app dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_APP_PACKAGE_NAME envoi-ftp)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_APP_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries it links: Qt's platform plugins, without which no window opens.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "qt6-qpa-plugins")
# Qt's own texts in French (the file dialog, the standard buttons) and the fonts of the window's layout.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-dejavu-core, fonts-liberation")
set(CPACK_COMPONENT_APP_DESCRIPTION
    "Dépôt de fichiers par FTP dans le dossier de l'organisation\n"
    "Une fenêtre qui se connecte au serveur FTP de l'organisation (FTP sur TLS par défaut), affiche les\n"
    "fichiers de son dossier et y envoie le fichier choisi ou déposé, avec sa progression, une question\n"
    "avant de remplacer un fichier et la possibilité d'annuler.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libenvoi-ftp-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Static libraries: what a program built with them links comes with these.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev, libssl-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "FTP client and socket components of envoi-ftp, for other programs\n"
    "Static libraries, headers and the CMake package EnvoiFtp (find_package(EnvoiFtp), targets\n"
    "EnvoiFtp::ftp and EnvoiFtp::psock): FTP and FTP over TLS, passive and active data connections, uploads\n"
    "and downloads with progress events, listings and their parsers.")

include(CPack)
