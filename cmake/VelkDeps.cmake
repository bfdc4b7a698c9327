# Imported targets for the system libraries, under one name each, so folder
# CMakeLists only say what they use: velk::sodium, velk::mbedtls, velk::secret,
# OpenSSL::Crypto, nlohmann_json::nlohmann_json, fmt::fmt, SQLite::SQLite3.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)

pkg_check_modules(VELK_SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(velk::sodium ALIAS PkgConfig::VELK_SODIUM)

pkg_check_modules(VELK_SECRET IMPORTED_TARGET libsecret-1)
if(VELK_SECRET_FOUND)
  add_library(velk::secret ALIAS PkgConfig::VELK_SECRET)
endif()

# Debian's mbedtls ships no pkg-config or CMake files.
find_library(VELK_MBEDCRYPTO mbedcrypto REQUIRED)
find_library(VELK_MBEDTLS mbedtls REQUIRED)
add_library(velk_mbedtls INTERFACE)
target_link_libraries(velk_mbedtls INTERFACE ${VELK_MBEDTLS} ${VELK_MBEDCRYPTO})
add_library(velk::mbedtls ALIAS velk_mbedtls)
