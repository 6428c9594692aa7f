# The installed files whose text names where the programs went: the desktop entry (its Exec),
# the service unit (the program and its settings file). `cmake --install` and the package build
# run this with the prefix of that installation, so a package built from a build folder
# configured for /usr/local still names /usr/bin. Set by the install rule: VZ_PART (app or
# coordinator), VZ_SOURCE (this folder), VZ_APP_ID.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
# The settings go to /etc for the system's own prefix, else under the prefix.
if(prefix STREQUAL "/usr" OR prefix STREQUAL "")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()
set(VZ_BINDIR "${prefix}/bin")
# The made files go to a folder of this run alone: installs may run side by side (a package
# build beside an install), and one run as root must not leave a folder others cannot write.
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 12 run)
set(VZ_WORK "${tmp}/vavoziradad-install-${run}")
file(MAKE_DIRECTORY "${VZ_WORK}")

if(VZ_PART STREQUAL "app")
  set(VZ_EXEC "${VZ_BINDIR}/vavoziradad-preview")
  configure_file("${VZ_SOURCE}/app.desktop.in" "${VZ_WORK}/${VZ_APP_ID}.desktop" @ONLY)
  file(INSTALL "${VZ_WORK}/${VZ_APP_ID}.desktop" DESTINATION "${prefix}/share/applications"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
elseif(VZ_PART STREQUAL "coordinator")
  set(VZ_SETTINGS "${etc}/default/vavoziradad-coordinator")
  configure_file("${VZ_SOURCE}/coordinator.service.in"
    "${VZ_WORK}/vavoziradad-coordinator.service" @ONLY)
  file(INSTALL "${VZ_WORK}/vavoziradad-coordinator.service"
    DESTINATION "${prefix}/lib/systemd/system"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The settings file is the administrator's once installed: an existing one stays as it is.
  if(EXISTS "$ENV{DESTDIR}${VZ_SETTINGS}")
    message(STATUS "Kept: $ENV{DESTDIR}${VZ_SETTINGS}")
  else()
    file(INSTALL "${VZ_SOURCE}/coordinator.default" DESTINATION "${etc}/default"
      RENAME vavoziradad-coordinator
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
else()
  message(FATAL_ERROR "install-files.cmake: unknown part '${VZ_PART}'")
endif()
file(REMOVE_RECURSE "${VZ_WORK}")
