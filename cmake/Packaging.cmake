# The Debian packages, made by CPack's DEB generator from the install rules of agentd/, module/ and tools/vellhost/:
#   vell-agentd  the sleep proxy daemon, its systemd unit and manual, and the maintainer scripts that stop it on
#                remove and take its state (keys, tokens' hashes, SIP passwords) away on purge;
#   vell-host    vellhost and libvell.so, for a Linux PC.
# scripts/package.sh configures a build of its own with /usr as the prefix and Debian's build flags, then runs CPack.
# Both are native packages versioned with the project, their Depends computed by dpkg-shlibdeps.
include(GNUInstallDirs)

set(VELL_PACKAGE_MAINTAINER "vell maintainers <maintainers@users.noreply.c-seed-42ce7c41.example>"
    CACHE STRING "The Maintainer of the Debian packages")
set(VELL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VELL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# Manuals and changelogs go in compressed, without a time stamp in the gzip header, so that a rebuild is the same.
string(TIMESTAMP VELL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${VELL_PACKAGING_DIR}/changelog.in ${VELL_PACKAGING_OUT}/changelog @ONLY)
set(VELL_PACKAGING_GZIPPED)
function(vell_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9nc ${source} > ${output} DEPENDS ${source} VERBATIM)
  set(VELL_PACKAGING_GZIPPED ${VELL_PACKAGING_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
vell_gzip(${VELL_PACKAGING_OUT}/changelog ${VELL_PACKAGING_OUT}/changelog.gz)
vell_gzip(${VELL_PACKAGING_DIR}/vell-agentd.8 ${VELL_PACKAGING_OUT}/vell-agentd.8.gz)
vell_gzip(${VELL_PACKAGING_DIR}/vellhost.1 ${VELL_PACKAGING_OUT}/vellhost.1.gz)
add_custom_target(vell_packaging_files ALL DEPENDS ${VELL_PACKAGING_GZIPPED})

install(FILES ${VELL_PACKAGING_OUT}/vell-agentd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agentd)
install(FILES ${VELL_PACKAGING_OUT}/vellhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
foreach(package agentd host)
  install(FILES ${VELL_PACKAGING_DIR}/copyright ${VELL_PACKAGING_OUT}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vell-${package} COMPONENT ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME vell)
set(CPACK_PACKAGE_VENDOR Varno)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agentd host)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts as Debian wants them: 0755, and the control files 0644.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENTD_PACKAGE_NAME vell-agentd)
set(CPACK_DEBIAN_AGENTD_PACKAGE_SECTION net)
set(CPACK_COMPONENT_AGENTD_DESCRIPTION
    "sleep proxy keeping sleeping PCs reachable by SIP
vell-agentd stands in for sleeping PCs on the network: it keeps their SIP
accounts registered, turns calls down with 486 Busy Here and wakes the PC
with a Wake-on-LAN magic packet. The plug-in on each paired PC programs it
over a TLS control channel.
The service runs as a dynamic unprivileged user with its state in
/var/lib/vell-agentd; it is not started before the state is made and the
hosts are paired (see vell-agentd(8)).")
# The scripts call deb-systemd-helper and deb-systemd-invoke, which init-system-helpers (essential) provides.
set(CPACK_DEBIAN_AGENTD_PACKAGE_CONTROL_EXTRA
    ${VELL_PACKAGING_DIR}/vell-agentd/postinst ${VELL_PACKAGING_DIR}/vell-agentd/prerm
    ${VELL_PACKAGING_DIR}/vell-agentd/postrm)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME vell-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
set(CPACK_COMPONENT_HOST_DESCRIPTION
    "vellhost and the vell plug-in, keeping a Linux PC reachable by SIP
vellhost loads libvell.so, the plug-in, as a host application does: it
registers a SIP account through an offload agent (its own software agent,
or vell-agentd on an always-on machine over TLS), reports the wake reason
and shows the plug-in's descriptor and trace.")

include(CPack)

if(VELL_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)
endif()
