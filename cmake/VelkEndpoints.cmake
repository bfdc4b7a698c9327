# Outside endpoints built into the program. Every default points at this
# machine so that a build never talks to the network unless its owner says so;
# set real ones at configure time, e.g. -DVELK_DEFAULT_RELAY=203.0.113.7:8443.
set(VELK_DEFAULT_RELAY "127.0.0.1:38002" CACHE STRING "Relay server the core uses by default (ip:port)")
set(VELK_STUN_SERVER "127.0.0.1:3478" CACHE STRING "STUN server for ICE gathering (ip:port)")
set(VELK_DHT_BOOTSTRAP "127.0.0.1:6881" CACHE STRING "DHT bootstrap node (ip:port)")
set(VELK_DIRECTORY_URL "ws://127.0.0.1:38080/" CACHE STRING "Directory server WebSocket URL")

# Targets that need them link velk_endpoints and include <velk_endpoints.h>.
configure_file(${CMAKE_CURRENT_LIST_DIR}/velk_endpoints.h.in
               ${CMAKE_BINARY_DIR}/generated/velk_endpoints.h @ONLY)
add_library(velk_endpoints INTERFACE)
target_include_directories(velk_endpoints INTERFACE ${CMAKE_BINARY_DIR}/generated)
