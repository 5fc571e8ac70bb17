# Builds a freestanding PE32+ image for UEFI with clang++ and lld-link.
#   add_efi_image(<target> OUTPUT <file> SUBSYSTEM <efi_application|efi_boot_service_driver|efi_runtime_driver>
#                 ENTRY <symbol> SOURCES <...> [INCLUDES <...>] [LINK_FLAGS <...>]
#                 [REBASED_OUTPUT <file> REBASED_BASE <address>])
# The image also gets a linker map beside it (<file>.map). REBASED_OUTPUT links
# the same objects a second time at another preferred base, so that a test can
# check the base relocations by comparing the two. The compile commands go to
# <file>.compile_commands/compile_commands.json, so that static analysis sees
# each source with the image's own flags.
# The image is reproducible: the same sources and toolchain give the same
# bytes whatever the build folder, the clock or the user. The link time is
# stamped as 0, there are no debug records (they would carry paths), and
# source paths reach the objects relative to the source tree.

# The LLVM version comes from scripts/llvm-version.sh (the host release's
# own) unless the tree is configured with -DLLVM_VERSION=N. Only that
# version's tools are taken: an unversioned clang++ may be another release
# and would give other bytes.
if(NOT LLVM_VERSION)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/llvm-version.sh
                  OUTPUT_VARIABLE detected OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(LLVM_VERSION ${detected} CACHE STRING "LLVM major version of the image's toolchain and the LLVM tools")
endif()
# A tree reconfigured for another version looks its tools up again.
if(NOT LLVM_VERSION STREQUAL LLVM_VERSION_FOUND)
  unset(EFI_CLANGXX CACHE)
  unset(EFI_LLD_LINK CACHE)
  unset(LLVM_OBJDUMP CACHE)
  set(LLVM_VERSION_FOUND ${LLVM_VERSION} CACHE INTERNAL "")
endif()
find_program(EFI_CLANGXX NAMES clang++-${LLVM_VERSION} REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-${LLVM_VERSION} REQUIRED)

set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++17 -Os
    -ffreestanding -fno-builtin -nostdinc++ -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
    -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fshort-wchar
    -fno-jump-tables -Wall -Wextra -Werror
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

function(add_efi_image target)
  cmake_parse_arguments(EFI "" "OUTPUT;SUBSYSTEM;ENTRY;REBASED_OUTPUT;REBASED_BASE" "SOURCES;INCLUDES;LINK_FLAGS" ${ARGN})
  set(include_flags)
  foreach(dir IN LISTS EFI_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  set(objects)
  set(compile_db)
  foreach(source IN LISTS EFI_SOURCES)
    get_filename_component(abs_source ${source} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs_source})
    string(REPLACE "/" "_" obj_name ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${target}.objs/${obj_name}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}.objs
      COMMAND ${EFI_CLANGXX} ${EFI_CXX_FLAGS} ${include_flags} -MD -MF ${obj}.d -c ${abs_source} -o ${obj}
      DEPENDS ${abs_source}
      DEPFILE ${obj}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
    string(JOIN "\",\"" arguments ${EFI_CLANGXX} ${EFI_CXX_FLAGS} ${include_flags} -c ${abs_source} -o ${obj})
    list(APPEND compile_db
         "{\"directory\":\"${CMAKE_CURRENT_BINARY_DIR}\",\"file\":\"${abs_source}\",\"arguments\":[\"${arguments}\"]}")
  endforeach()
  string(JOIN ",\n" compile_db ${compile_db})
  file(WRITE ${EFI_OUTPUT}.compile_commands/compile_commands.json "[\n${compile_db}\n]\n")
  set(link ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} /nodefaultlib
           /opt:ref /opt:icf /debug:none /timestamp:0 ${EFI_LINK_FLAGS})
  add_custom_command(
    OUTPUT ${EFI_OUTPUT}
    COMMAND ${link} /map:${EFI_OUTPUT}.map /out:${EFI_OUTPUT} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${EFI_OUTPUT}"
    VERBATIM)
  set(outputs ${EFI_OUTPUT})
  if(EFI_REBASED_OUTPUT)
    add_custom_command(
      OUTPUT ${EFI_REBASED_OUTPUT}
      COMMAND ${link} /base:${EFI_REBASED_BASE} /out:${EFI_REBASED_OUTPUT} ${objects}
      DEPENDS ${objects}
      COMMENT "EFI link ${EFI_REBASED_OUTPUT}"
      VERBATIM)
    list(APPEND outputs ${EFI_REBASED_OUTPUT})
  endif()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
