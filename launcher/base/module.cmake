# Host names go through IDNA (UTS #46) to their ASCII form.
target_link_libraries(varn_base PUBLIC PkgConfig::IDN2)

# The URL case table is checked against Node's URL, the reference the parser follows.
if(VARNOLET_TESTS AND NOT VARNOLET_FUZZ)
  find_program(VARN_NODE_EXECUTABLE node REQUIRED)
  add_test(NAME base_url_cases_match_node
    COMMAND "${VARN_NODE_EXECUTABLE}" "${dir}/url_oracle.mjs" "${dir}/url_cases.json")
  set_tests_properties(base_url_cases_match_node PROPERTIES LABELS base TIMEOUT 60)
endif()

# The HTTPS client: libcurl's multi interface, and OpenSSL for adding the extra CA to curl's store.
target_link_libraries(varn_base PUBLIC CURL::libcurl OpenSSL::SSL)

# VARNOLET_EXTRA_CA_FILE is compiled in behind builtin_extra_ca_pem(); nothing read at run time
# can add a CA. No file named: the function returns empty text.
varn_embed_bytes(varn_base builtin_extra_ca_pem base/http.hpp "${VARNOLET_EXTRA_CA_FILE}" base/builtin_extra_ca.cpp)
