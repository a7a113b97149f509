# The version and the date that the tools and the man pages print come
# from CHANGELOG.md alone: its first "## [X.Y.Z] - YYYY-MM-DD" heading is
# the latest release, and entries under "## [Unreleased]" above it mark a
# build that has changed since. Releasing is renaming that section.
#
# Sets DECOMPRIMA_RELEASED_VERSION (X.Y.Z, the project's version),
# DECOMPRIMA_VERSION_TEXT (X.Y.Z, or X.Y.Z+unreleased) and DECOMPRIMA_DATE
# (the release's date, or "unreleased").
set(decomprima_changelog "${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${decomprima_changelog}")
file(STRINGS "${decomprima_changelog}" decomprima_changelog_lines)

set(decomprima_unreleased_entries 0)
set(decomprima_in_unreleased OFF)
foreach(line IN LISTS decomprima_changelog_lines)
  if(line MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    set(DECOMPRIMA_RELEASED_VERSION ${CMAKE_MATCH_1})
    set(DECOMPRIMA_DATE ${CMAKE_MATCH_2})
    break()
  elseif(line MATCHES "^## \\[Unreleased\\]")
    set(decomprima_in_unreleased ON)
  elseif(decomprima_in_unreleased AND line MATCHES "^- ")
    math(EXPR decomprima_unreleased_entries "${decomprima_unreleased_entries} + 1")
  endif()
endforeach()
if(NOT DECOMPRIMA_RELEASED_VERSION)
  message(FATAL_ERROR "${decomprima_changelog} has no heading \"## [X.Y.Z] - YYYY-MM-DD\"")
endif()

set(DECOMPRIMA_VERSION_TEXT ${DECOMPRIMA_RELEASED_VERSION})
if(decomprima_unreleased_entries GREATER 0)
  string(APPEND DECOMPRIMA_VERSION_TEXT "+unreleased")
  set(DECOMPRIMA_DATE unreleased)
endif()
# Kept in the cache too, where scripts/check-packages.sh reads what the
# installed tools must print.
set(DECOMPRIMA_VERSION_TEXT "${DECOMPRIMA_VERSION_TEXT}" CACHE INTERNAL
  "The version the tools print")
