# The launcher's Windows resources (src/launcher/resources): its application manifest, its icon
# and its version record, compiled by windres into the executable.
enable_language(RC)

# qor_add_launcher_resources(TARGET): TARGET carries the launcher's resources.
function(qor_add_launcher_resources target)
  set(folder ${PROJECT_SOURCE_DIR}/src/launcher/resources)
  target_sources(${target} PRIVATE ${folder}/QorLauncher.rc)
  # windres finds the manifest and the icon the script names through its include path, and the
  # build reruns it when either changes.
  set_source_files_properties(${folder}/QorLauncher.rc PROPERTIES
    COMPILE_OPTIONS "-I${folder}"
    OBJECT_DEPENDS "${folder}/QorLauncher.manifest;${folder}/QorLauncher.ico")
endfunction()
