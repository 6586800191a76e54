# How the engine program is linked and shipped.
#
# Every command is a process of its own, and most need no model, so start-up is mostly the dynamic
# loader's work. The program carries the libraries that every command links (ICU, FFTW, zlib and the C++
# runtime) and sits at a fixed address: it loads nothing beyond the C library and relocates almost
# nothing. The heavy backends are still opened on first use and bring their own libraries. Its debugging
# information lives in a file beside it (`<program>.debug`, found by debuggers through the debug link).

include(GNUInstallDirs)

# The C++ runtime and the load address of the engine, for it and for the programs its start-up is
# compared with; ARCHIVES_VAR receives the static archives the engine carries, or none when one is
# missing (every library is then linked dynamically). Under the sanitizers the C++ runtime stays shared:
# their runtime replaces its allocator. The program still sits at a fixed address there: relocating it
# took half of each instrumented command's start.
# quillet_engine_runtime(TARGET [ARCHIVES_VAR])
function(quillet_engine_runtime target)
  set(archives)
  if(QUILLET_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  else()
    foreach(name icui18n icuuc icudata fftw3f_threads fftw3f z)
      find_library(QUILLET_STATIC_${name} NAMES lib${name}.a)
      if(NOT QUILLET_STATIC_${name})
        message(STATUS "lib${name}.a not found: ${target} links its libraries dynamically")
        set(archives)
        break()
      endif()
      list(APPEND archives ${QUILLET_STATIC_${name}})
    endforeach()
    if(archives)
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -no-pie)
    endif()
  endif()
  if(ARGC GREATER 1)
    set(${ARGV1} "${archives}" PARENT_SCOPE)
  endif()
endfunction()

function(quillet_engine_program target)
  quillet_engine_runtime(${target} archives)
  if(archives)
    # Taken whole ahead of everything else, the archives define every symbol that the shared copies
    # named later in the link line would, so --as-needed leaves those out; unused sections go again.
    list(JOIN archives " " archive_words)
    target_link_options(${target} PRIVATE LINKER:--gc-sections
      "SHELL:-Wl,--whole-archive ${archive_words} -Wl,--no-whole-archive" LINKER:--as-needed)
  endif()

  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}>
      VERBATIM)
    install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT engine)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT engine)
endfunction()
