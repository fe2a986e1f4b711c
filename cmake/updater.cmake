# The updater's build settings; include after drawlark_host is defined.
#
# DRAWLARK_UPDATER_PUBKEY: Base64 of the two-line minisign public key that every update package must
# be signed with (the release key unless a build names another).
# DRAWLARK_TEST_UPDATE_KEYS: for test builds only: the updater also reads its endpoint and key from
# DRAWLARK_TEST_UPDATER_ENDPOINT and DRAWLARK_TEST_UPDATER_PUBKEY. A release build never does.
set(DRAWLARK_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEVBQ0Y3MjRGQTYzQ0UwQzgKUldUSTREeW1UM0xQNmtadm9GWUMxVzZSSWVtNk5tRkFmQW5IQVpCUGdPcVpTS2F2bmlTRlpOWGsK"
    CACHE STRING "Base64 of the minisign public key that signs update packages")
option(DRAWLARK_TEST_UPDATE_KEYS "Let the environment replace the updater's endpoint and key (tests only)" OFF)

if(NOT DRAWLARK_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "DRAWLARK_UPDATER_PUBKEY must be standard Base64 without line breaks")
endif()
set_property(SOURCE src/host/updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             "DRAWLARK_UPDATER_PUBKEY=\"${DRAWLARK_UPDATER_PUBKEY}\"")
if(DRAWLARK_TEST_UPDATE_KEYS)
  set_property(SOURCE src/host/updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS DRAWLARK_TEST_UPDATE_KEYS=1)
endif()
