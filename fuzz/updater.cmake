# The updater's readers of network input: the feed's release record, signatures, keys, dates.
pkg_check_modules(UPDATER_FUZZ_DEPS IMPORTED_TARGET libsodium)
if(UPDATER_FUZZ_DEPS_FOUND)
  tarnwell_fuzz(updater_fuzz
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/updater_fuzz.cpp
      ${CMAKE_SOURCE_DIR}/framework/minisign.cpp
      ${CMAKE_SOURCE_DIR}/framework/update_feed.cpp
    LIBS base_http PkgConfig::UPDATER_FUZZ_DEPS)
endif()
