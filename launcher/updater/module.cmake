# The launcher-like probe of the self-update, built twice with two version texts: the end-to-end
# test installs the second over a copy of the first and watches it restart; the update bench
# downloads through it. Test builds only.
if(VARNOLET_TESTS AND NOT VARNOLET_FUZZ)
  foreach(role IN ITEMS current next)
    add_executable(varn_update_probe_${role} "${dir}/probe/update_probe.cpp")
    target_link_libraries(varn_update_probe_${role} PRIVATE varn_updater)
    set_target_properties(varn_update_probe_${role} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/probes")
    varn_warnings(varn_update_probe_${role})
  endforeach()
  target_compile_definitions(varn_update_probe_current PRIVATE VARN_PROBE_VERSION="0.1.1")
  target_compile_definitions(varn_update_probe_next PRIVATE VARN_PROBE_VERSION="0.1.2")

  # The suites and the bench are made after the modules; hand them the probes' paths then.
  function(varn_updater_probe_consumers)
    foreach(consumer IN ITEMS varn_updater_tests update_bench)
      if(TARGET ${consumer})
        add_dependencies(${consumer} varn_update_probe_current varn_update_probe_next)
        target_compile_definitions(${consumer} PRIVATE
          VARN_UPDATE_PROBE_CURRENT="$<TARGET_FILE:varn_update_probe_current>"
          VARN_UPDATE_PROBE_NEXT="$<TARGET_FILE:varn_update_probe_next>")
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL varn_updater_probe_consumers)
endif()
