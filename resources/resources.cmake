# The module's resources, in the Windows build only: the resource script is
# compiled into the driver module, and the resource test program reads them
# back from the built module (under the emulator when cross-compiling).
# Included from the top-level CMakeLists.txt.
if(WIN32)
  enable_language(RC)

  # Adds the version resource and the "Tag Format" dialog to `module`.
  function(tarvo_module_resources module)
    set(script ${CMAKE_CURRENT_SOURCE_DIR}/resources/dizuvor9.rc)
    target_sources(${module} PRIVATE ${script})
    set_property(SOURCE ${script} APPEND PROPERTY
      OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resources/resource.h)
  endfunction()

  # Points the resource test program `tests` at the built `module`.
  function(tarvo_module_resources_test tests module)
    target_compile_definitions(${tests} PRIVATE TARVO_DRIVER_DLL="$<TARGET_FILE:${module}>")
    target_include_directories(${tests} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/resources)
    target_link_libraries(${tests} PRIVATE version)
    add_dependencies(${tests} ${module})
  endfunction()
endif()
