# The application bundle: <prefix>/bin/ with pelmora, pelmora-cli and resconf-tool, and
# <prefix>/Resources/ with the menu file and the logos. In a prefix the user owns the application
# writes its log and saved settings there; in one the user cannot write (the package's
# /opt/pelmora) they go to the user's XDG folders. The build tree is laid out the same way (bin/
# and Resources/ under the build folder), so build/<cfg>/bin/pelmora runs as it is.
set(PELMORA_RESOURCE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/clients/qt/resources)
set(PELMORA_BUNDLE_RESOURCES
    ${PELMORA_RESOURCE_SOURCE_DIR}/MainMenu.ui
    ${PELMORA_RESOURCE_SOURCE_DIR}/logo300.png
    ${PELMORA_RESOURCE_SOURCE_DIR}/logo460.png)

foreach(program pelmora pelmora-cli resconf-tool)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT bundle)
    endif()
endforeach()
install(FILES ${PELMORA_BUNDLE_RESOURCES} DESTINATION Resources COMPONENT bundle)

# Copies the resources next to the build tree's bin/ whenever one of them changes. A resconf is never
# copied: each run or test writes the one it needs into a bundle of its own.
set(copied_resources)
foreach(resource ${PELMORA_BUNDLE_RESOURCES})
    get_filename_component(name ${resource} NAME)
    set(copy ${CMAKE_BINARY_DIR}/Resources/${name})
    add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${resource} ${copy}
        DEPENDS ${resource}
        COMMENT "Copying ${name} into the build tree's Resources")
    list(APPEND copied_resources ${copy})
endforeach()
add_custom_target(pelmora_build_resources ALL DEPENDS ${copied_resources})

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
