# Where `cmake --install` puts pedidos, relative to CMAKE_INSTALL_PREFIX unless
# absolute. Shared by the install rules of the service library, the front end
# (which looks for the library there) and deploy/.
include(GNUInstallDirs)

set(PEDIDOS_INSTALL_EXTENSIONDIR "${CMAKE_INSTALL_LIBDIR}/pedidos" CACHE STRING
  "Folder of the service library pedidos.so; pedidos-httpd loads it from there by default")
# The service reads /etc/pedidos/pedidos.conf when PEDIDOS_SETTINGS names no
# other file, so the default prefix keeps its settings there; other prefixes
# follow their sysconf folder (/usr gives /etc, /opt/x gives /etc/opt/x).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(pedidos_default_settings_dir "/etc/pedidos")
else()
  set(pedidos_default_settings_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/pedidos")
endif()
set(PEDIDOS_INSTALL_SETTINGSDIR "${pedidos_default_settings_dir}" CACHE PATH
  "Folder of the settings file pedidos.conf (absolute)")
set(PEDIDOS_INSTALL_SYSTEMDUNITDIR "lib/systemd/system" CACHE STRING "Folder of the systemd unit")
set(PEDIDOS_INSTALL_SYSUSERSDIR "lib/sysusers.d" CACHE STRING "Folder of the systemd-sysusers entry for the service user")
set(PEDIDOS_SERVICE_USER "pedidos" CACHE STRING "System user (and group) the service runs as")
