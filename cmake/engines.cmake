# The packaged engines: PhotoRec and TestDisk from Debian's testdisk package are copied into the
# resource directory beside the executables (the build root), at the subpaths the engine lookups
# search, and their SHA-256 digests are compiled into the program. A package update re-runs the
# configuration, so the copies and the digests always change together.

set(OSKAVEL_ENGINE_DIR ${PROJECT_BINARY_DIR}/resources/engines/macos)
file(MAKE_DIRECTORY ${OSKAVEL_ENGINE_DIR})

foreach(engine photorec testdisk)
  string(TOUPPER ${engine} upper)
  set(packaged /usr/bin/${engine})
  set(copy ${OSKAVEL_ENGINE_DIR}/${engine})
  if(EXISTS ${packaged})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaged})
    file(SHA256 ${packaged} packaged_digest)
    set(copy_digest "")
    if(EXISTS ${copy})
      file(SHA256 ${copy} copy_digest)
    endif()
    if(NOT copy_digest STREQUAL packaged_digest)
      file(REMOVE ${copy})
      file(COPY ${packaged} DESTINATION ${OSKAVEL_ENGINE_DIR}
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    set(OSKAVEL_${upper}_SHA256 ${packaged_digest})
  else()
    message(WARNING "${packaged} is missing (Debian package testdisk): the program is built without ${engine}")
    file(REMOVE ${copy})
    set(OSKAVEL_${upper}_SHA256 "")
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/oskavel_build_config.hpp.in
               ${OSKAVEL_GENERATED_HEADERS}/generated/oskavel_build_config.hpp @ONLY)
