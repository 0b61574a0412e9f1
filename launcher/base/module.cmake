# Host names go through IDNA (UTS #46) to their ASCII form.
target_link_libraries(varn_base PUBLIC PkgConfig::IDN2)

# The URL case table is checked against Node's URL, the reference the parser follows.
if(VARNOLET_TESTS AND NOT VARNOLET_FUZZ)
  find_program(VARN_NODE_EXECUTABLE node REQUIRED)
  add_test(NAME base_url_cases_match_node
    COMMAND "${VARN_NODE_EXECUTABLE}" "${dir}/url_oracle.mjs" "${dir}/url_cases.json")
  set_tests_properties(base_url_cases_match_node PROPERTIES LABELS base TIMEOUT 60)
endif()
